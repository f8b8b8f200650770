// The collection store as the metrics' MetadataDBWithTransaction: metadata reads and writes go
// to the wrapped store, and a transaction hands its callback the transaction-bound store,
// wrapped again. The wrapper holds a reference: the store must outlive it; a wrapper given to a
// transaction callback belongs to that callback's thread.
#pragma once

#include <string>

#include "shared/analytics/metrics.h"
#include "shared/dataaccess/interface.h"

namespace kavet::analytics {

class DBWithTransactionWrapper final : public MetadataDBWithTransaction {
 public:
  explicit DBWithTransactionWrapper(dataaccess::SORVIDAL& db) : db_(db) {}

  Result<Bytes> Metadata(const Context& ctx, const std::string& key) override {
    return db_.Metadata(ctx, key);
  }
  Status RunInTransaction(const Context& ctx, const TxFunc& fn) override {
    return db_.RunInTransaction(ctx, [&](dataaccess::SORVIDAL& tx) {
      DBWithTransactionWrapper bound(tx);
      return fn(bound);
    });
  }
  Status SetMetadata(const Context& ctx, const std::string& key, const Bytes& data) override {
    return db_.SetMetadata(ctx, key, data);
  }

  dataaccess::SORVIDAL& SORVIDAL() { return db_; }

 private:
  dataaccess::SORVIDAL& db_;
};

}  // namespace kavet::analytics
