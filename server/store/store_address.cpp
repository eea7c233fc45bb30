#include <libpq-fe.h>

#include <string>

#include "server/store/store.h"

namespace palvex {

bool ParseStoreAddress(const std::string& address, StoreKind* kind, std::string* target,
                       std::string* error) {
  if (address.find('\0') != std::string::npos) {
    *error = "--store: NUL byte in value";
    return false;
  }
  if (address.rfind("sqlite:", 0) == 0) {
    std::string path = address.substr(7);
    if (path.empty()) {
      *error = "--store: sqlite: needs a file path, e.g. sqlite:palvex-reports.db";
      return false;
    }
    if (path.back() == '/') {
      *error = "--store: " + address + " names a folder, not a file";
      return false;
    }
    *kind = StoreKind::kSqlite;
    *target = path;
    return true;
  }
  if (address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(address.c_str(), &err);
    if (!opts) {
      std::string msg = err ? err : "invalid URI";
      PQfreemem(err);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      for (char& c : msg) {
        if (c == '\n') c = ' ';
      }
      *error = "--store: bad PostgreSQL URI: " + msg;
      return false;
    }
    PQconninfoFree(opts);
    *kind = StoreKind::kPostgres;
    *target = address;
    return true;
  }
  *error = "--store: expected sqlite:PATH or postgresql://..., got '" + address + "'";
  return false;
}

}  // namespace palvex
