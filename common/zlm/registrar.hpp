#pragma once
// Which answers of the registrar (the daemon's add of a package directory) refuse the package, read
// by both programs from one table: the client from the HTTP answer to its POST "/blobs", the daemon
// from its BLOB manager's error, which is the answer that route would carry. A refusal means that
// nothing was registered because of the package or the request itself, so an install may put back
// what it replaced; any other failure says nothing of what the registrar did (it may have got as
// far as the record), and only its records can tell.
//
//   if (registrar_refused({status, code, message})) ...   // NotRegistered{.refused = true}
//   if (registrar_met_removal(answer)) ...      // .removal_under_way = true, its own outcome

#include <string_view>

namespace common::zlm {

// An error answer as the local API carries it: the HTTP status, the body's "code" and "message".
struct RegistrarAnswer {
  unsigned status = 0;
  std::string_view code;
  std::string_view message;
};

bool registrar_refused(const RegistrarAnswer& answer);

// Whether a refusal says that the BLOB the package was to replace is being removed: nothing was
// registered, and that removal goes on with the version it was made for.
bool registrar_met_removal(const RegistrarAnswer& answer);

}  // namespace common::zlm
