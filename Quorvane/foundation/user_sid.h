// The account the process runs under, for the service's start line. On
// Linux the account is the effective uid; its "domain" is the host name and
// its user name comes from the password database; where the database has
// no entry for it (systemd's dynamic user where nss-systemd is not
// installed), from $USER, which systemd sets to the unit's User=, and only
// without that is it the uid's number.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class CUserSid {
 public:
  // Always succeeds here: a uid is always at hand.
  bool Load();
  // False before Load, or when the host name cannot be read.
  bool GetNames(std::wstring& domain, std::wstring& user) const;
  // The effective uid; 0 before Load.
  uid_t Uid() const { return m_uid.value_or(0); }

 private:
  std::optional<uid_t> m_uid;
};
