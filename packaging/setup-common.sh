# The installation steps that packaging/install.sh and the Debian package's postinst share.
# Sourced (install.sh) or pasted in by the build (postinst); POSIX sh.

# The group whose members administer the installed gateway without root.
quillgate_make_group() {
  if ! getent group quillgate >/dev/null; then
    if command -v addgroup >/dev/null 2>&1; then
      addgroup --system --quiet quillgate
    else
      groupadd --system quillgate
    fi
  fi
}

# The system user the installed gateway runs as: in the group quillgate, no home, no login.
quillgate_make_user() {
  if ! getent passwd quillgate >/dev/null; then
    if command -v adduser >/dev/null 2>&1; then
      adduser --system --quiet --ingroup quillgate --home /nonexistent --no-create-home \
        --shell /usr/sbin/nologin --gecos 'Quillgate Internet gateway' quillgate
    else
      useradd --system --gid quillgate --home-dir /nonexistent --no-create-home \
        --shell /usr/sbin/nologin --comment 'Quillgate Internet gateway' quillgate
    fi
  fi
}

# quillgate_make_log_folder FOLDER
# The access log's folder, owned by the service's user as systemd's LogsDirectory= makes it, so a
# gateway started by hand as that user where systemd does not run can write its log too.
quillgate_make_log_folder() {
  mkdir -p "$1"
  chown quillgate:quillgate "$1"
  chmod 0755 "$1"
}

# quillgate_make_registry FOLDER [GROUP]
# The installed gateway's registry folder: set-group-ID, so every hive made in it belongs to the
# group (and the registry makes its files 0660 there); hives of an older install are brought to
# the same modes.
quillgate_make_registry() {
  _folder=$1
  _group=${2:-quillgate}
  mkdir -p "$_folder"
  chown "root:$_group" "$_folder" 2>/dev/null || chgrp "$_group" "$_folder"
  chmod 2770 "$_folder"
  for _f in "$_folder"/HKLM.db* "$_folder"/HKCU.db*; do
    [ -f "$_f" ] || continue
    chgrp "$_group" "$_f" && chmod 0660 "$_f"
  done
  # The machine key is made here, not by whoever seals a password first, so the service can
  # always read it: 32 random bytes, root:GROUP 0640. A key of an earlier install is kept.
  if [ ! -e "$_folder/machine.key" ]; then
    _tmp="$_folder/machine.key.tmp.$$"
    (umask 077 && head -c 32 /dev/urandom >"$_tmp")
    chown "root:$_group" "$_tmp" 2>/dev/null || chgrp "$_group" "$_tmp"
    chmod 0640 "$_tmp"
    ln "$_tmp" "$_folder/machine.key" 2>/dev/null || true
    rm -f "$_tmp"
  fi
  chgrp "$_group" "$_folder/machine.key" && chmod 0640 "$_folder/machine.key"
  # The pages folder: the group's own special response files and NoAccess.htm.
  mkdir -p "$_folder/pages"
  chown "root:$_group" "$_folder/pages" 2>/dev/null || chgrp "$_group" "$_folder/pages"
  chmod 2770 "$_folder/pages"
}

# quillgate_write_registry QGREG REGISTRY_FOLDER INSTALL_FOLDER VERSION UNINSTALLER
# Setup\Directory in both settings stores, and the uninstall entry.
quillgate_write_registry() {
  _qgreg=$1
  _dir=$3
  _version=$4
  _uninstaller=$5
  _entry='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Quillgate'
  QUILLGATE_REGISTRY=$2
  export QUILLGATE_REGISTRY
  "$_qgreg" add 'HKCU\Software\Velomar\Quillgate\Setup' /v Directory /t REG_SZ /d "$_dir" /f >/dev/null &&
  "$_qgreg" add 'HKLM\System\CurrentControlSet\Services\Quillgate\Entries\Setup' /v Directory /t REG_SZ /d "$_dir" /f >/dev/null &&
  "$_qgreg" add "$_entry" /v DisplayName /t REG_SZ /d Quillgate /f >/dev/null &&
  "$_qgreg" add "$_entry" /v DisplayVersion /t REG_SZ /d "$_version" /f >/dev/null &&
  "$_qgreg" add "$_entry" /v Publisher /t REG_SZ /d Velomar /f >/dev/null &&
  "$_qgreg" add "$_entry" /v InstallLocation /t REG_SZ /d "$_dir" /f >/dev/null &&
  "$_qgreg" add "$_entry" /v UninstallString /t REG_SZ /d "$_uninstaller" /f >/dev/null
  _status=$?
  unset QUILLGATE_REGISTRY
  return $_status
}
