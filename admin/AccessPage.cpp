/*
 * Lets the operator edit the list of admitted IP ranges. The constructor loads the list and the
 * choice and notes both as read, and Create() builds the controls from them. ranges_ owns the
 * records while each list item carries only a record's address, so adding and removing must keep
 * the two in step. Validate() takes the choice from the buttons, and Store() compares with what
 * was read before it writes.
 */
#include "admin/AccessPage.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "access/RangeBlock.h"
#include "admin/AdminStore.h"
#include "admin/IPRangeDialog.h"
#include "admin/PageIcon.h"
#include "admin/QtText.h"

namespace {
constexpr int kRangeRole = Qt::UserRole;
}

AccessPage::AccessPage(AdminStore& store, QWidget* parent) : SheetPage(store, parent) {
  // Every stored range is shown, also while all computers are let in (the gateway still admits
  // sources outside the workgroup's network by them), so that a save never drops one unseen.
  int allowAll = 1;
  LoadAdmissionList(ranges_, allowAll);
  // The stored flag runs opposite to the choice: a flag of 0 gives choice 1, the specified ranges,
  // and any other value gives choice 0. Store() turns it back.
  accessChoice_ = allowAll != 0 ? 0 : 1;
  shownChoice_ = accessChoice_;
  // The encoded text serves as the copy to compare with, because the dialog works on the records
  // themselves.
  shownRanges_ = EncodeRanges(ranges_);
}

void AccessPage::Create() {
  auto* intro = new QLabel(QStringLiteral("Specify whether all computers can access the Quillgate service or only a "
                                          "selection of computers. Use the add, remove and properties buttons to "
                                          "maintain a list of IP address ranges that can access the service and when "
                                          "they can access the service."),
                           this);
  intro->setWordWrap(true);
  auto* head = new QHBoxLayout;
  head->addWidget(PageIcon(PageIconKind::Access, this), 0, Qt::AlignTop);
  head->addWidget(intro, 1);

  all_ = new QRadioButton(QStringLiteral("&All computers can access the service"), this);
  specified_ = new QRadioButton(QStringLiteral("Only &specified IP ranges can access the service"), this);
  auto* choice = new QButtonGroup(this);
  choice->addButton(all_, 0);
  choice->addButton(specified_, 1);

  list_ = new QListWidget(this);
  // Sorted rows do not follow the order of ranges_, so a record is found through its item's data
  // and not by its row number.
  list_->setSortingEnabled(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  add_ = new QPushButton(QStringLiteral("A&dd..."), this);
  remove_ = new QPushButton(QStringLiteral("&Remove"), this);
  properties_ = new QPushButton(QStringLiteral("&Properties..."), this);
  for (QPushButton* b : {add_, remove_, properties_}) b->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(add_);
  buttons->addWidget(remove_);
  buttons->addWidget(properties_);
  auto* listLayout = new QVBoxLayout;
  listLayout->setContentsMargins(20, 0, 0, 0);
  listLayout->addWidget(list_, 1);
  listLayout->addLayout(buttons);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(head);
  layout->addSpacing(6);
  layout->addWidget(all_);
  layout->addWidget(specified_);
  layout->addLayout(listLayout, 1);

  // Initialisation.
  (accessChoice_ == 0 ? all_ : specified_)->setChecked(true);
  for (const auto& range : ranges_) AddItem(range.get());
  UpdateControlStates(accessChoice_ == 0);

  connect(all_, &QRadioButton::clicked, this, [this] { UpdateControlStates(true); });
  connect(specified_, &QRadioButton::clicked, this, [this] { UpdateControlStates(false); });
  // The list can be used only while ranges are specified, hence false.
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] { UpdateControlStates(false); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { Properties(); });
  connect(add_, &QPushButton::clicked, this, [this] { Add(); });
  connect(remove_, &QPushButton::clicked, this, [this] { Remove(); });
  connect(properties_, &QPushButton::clicked, this, [this] { Properties(); });
}

// The pointer is good only as long as ranges_ keeps the record; a null item gives null.
IPRange* AccessPage::RangeOf(const QListWidgetItem* item) {
  return item == nullptr ? nullptr : reinterpret_cast<IPRange*>(item->data(kRangeRole).value<quintptr>());
}

QListWidgetItem* AccessPage::AddItem(IPRange* range) {
  auto* item = new QListWidgetItem(ToQt(range->Format()));
  item->setData(kRangeRole, QVariant::fromValue(reinterpret_cast<quintptr>(range)));
  list_->addItem(item);
  return item;
}

void AccessPage::UpdateControlStates(bool allowAll) {
  list_->setEnabled(!allowAll);
  add_->setEnabled(!allowAll);
  const bool selected = !list_->selectedItems().isEmpty();
  remove_->setEnabled(!allowAll && selected);
  properties_->setEnabled(!allowAll && selected);
}

void AccessPage::Add() {
  auto range = std::make_unique<IPRange>();
  IPRangeDialog dialog(*range, this);
  // On cancel the new record is freed here, before the list or ranges_ has seen it.
  if (dialog.exec() != QDialog::Accepted) return;
  AddItem(range.get());
  // Moving the unique_ptr leaves the record at the same address, so the pointer already in the
  // item stays good.
  ranges_.push_back(std::move(range));
}

void AccessPage::Remove() {
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return;
  const IPRange* range = RangeOf(selected.front());
  const std::unique_ptr<QListWidgetItem> old(list_->takeItem(list_->row(selected.front())));
  // The row is out of the list by now, so no row is left pointing to the freed record.
  std::erase_if(ranges_, [range](const auto& r) { return r.get() == range; });
  // The list moves its current row on; the selection goes, as the user removed it.
  list_->clearSelection();
  UpdateControlStates(false);
}

void AccessPage::Properties() {
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return;
  IPRange* range = RangeOf(selected.front());
  IPRangeDialog dialog(*range, this);
  if (dialog.exec() != QDialog::Accepted) return;
  // A new item replaces the old one so that the changed text is sorted into its place. The record
  // stays where it is in ranges_, which keeps the storage order.
  const std::unique_ptr<QListWidgetItem> old(list_->takeItem(list_->row(selected.front())));
  QListWidgetItem* item = AddItem(range);
  list_->setCurrentItem(item);
  item->setSelected(true);
}

std::optional<SheetPage::Problem> AccessPage::Validate() {
  accessChoice_ = specified_->isChecked() ? 1 : 0;
  return std::nullopt;
}

void AccessPage::Store() {
  // A change that the user has undone encodes to the same text again, and nothing is written.
  if (accessChoice_ == shownChoice_ && EncodeRanges(ranges_) == shownRanges_) return;
  Writes().SaveAccess(ranges_, accessChoice_ == 0 ? 1 : 0);
}
