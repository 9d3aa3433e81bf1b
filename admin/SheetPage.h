// One page of the property sheet. Its settings are read when it is constructed; its widgets are
// made only when it is first brought to the front. Leaving it, and OK while it is in front,
// validate it (moving the fields out of the widgets); OK then stores every page that was opened,
// each writing only what the user changed.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class AdminStore;

class SheetPage : public QWidget {
  Q_OBJECT

 public:
  // A field whose text is refused: the message to show and the field to put the focus on.
  struct Problem {
    QString message;
    QWidget* field = nullptr;
  };

  SheetPage(AdminStore& store, QWidget* parent) : QWidget(parent), store_(store) {}
  ~SheetPage() override;

  bool IsCreated() const { return created_; }
  void EnsureCreated() {
    if (!created_) {
      created_ = true;
      Create();
    }
  }

  // Moves the widgets into the fields; a refused field stops the move.
  virtual std::optional<Problem> Validate() = 0;
  // Run for every opened page when the sheet closes with OK, after the page in front was
  // validated: writes the settings whose fields differ from what the page first showed.
  virtual void Store() = 0;

 protected:
  virtual void Create() = 0;
  AdminStore& Writes() { return store_; }

 private:
  AdminStore& store_;
  bool created_ = false;
};
