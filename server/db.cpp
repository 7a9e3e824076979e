/*
 * Chooses the storage engine from the target's prefix alone, and gives engines that do not
 * override the account-copying methods a default that refuses with an error.
 */
#include "server/db.h"

#include "server/postgres_db.h"
#include "server/sqlite_db.h"

namespace brovik::server {

bool Db::isPostgresUrl(std::string_view target) {
  return target.rfind("postgres://", 0) == 0 || target.rfind("postgresql://", 0) == 0;
}

Result<std::unique_ptr<Db>> Db::open(const std::string& target) {
  if (isPostgresUrl(target)) {
    auto db = PostgresDb::open(target);
    if (!db.isOk()) return db.status();
    // Ownership passes to a base pointer; Db's virtual destructor lets the engine be destroyed
    // through it.
    return std::unique_ptr<Db>(std::move(*db));
  }
  auto db = SqliteDb::open(target);
  if (!db.isOk()) return db.status();
  return std::unique_ptr<Db>(std::move(*db));
}

// Fails without calling the callback, so a caller never sees a partial export.
Status Db::exportAccounts(const std::function<Status(const AccountCopy&)>&) {
  return Status::error("this database cannot be copied from");
}

Result<int64_t> Db::importFrom(Db&) { return Status::error("this database cannot be copied into"); }

}  // namespace brovik::server
