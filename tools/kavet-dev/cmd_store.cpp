/*
 * Opens the local SQLite store under the driver's app folder and provides a collection sink that
 * saves into it while keeping an in-memory record of what was saved. OpenAppStore creates the
 * folder if needed, then opens either the service's store in its "db" subfolder or the tool's own
 * store protected by a key file beside it. StoringSink::WithFingerprint stores the fingerprint,
 * then runs the caller's function against a recordingFingerprintedSink. That wrapper forwards
 * every call to the store's fingerprinted sink. Under a mutex, it also appends each raw item and
 * its relations to the StoringSink's public vectors and calls onRDI.
 */
#include "tools/kavet-dev/cmd_store.h"

#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "platform/data_protection.h"

namespace kavet::dev {

Result<std::unique_ptr<sqlite::DB>> OpenAppStore(const Driver& d) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(d.AppDir(), ec);
  if (ec) return Errorf("creating %s: %s", d.AppDir(), ec.message());
  sqlite::Options o;
  std::string folder = d.AppDir();
  // The service store sets no protector, so key handling stays with the store's defaults. Only the
  // tool's own store uses the db.key file beside it.
  if (d.ServiceStore()) {
    // As the service opens it: db/db.sqlite under the account's master key.
    folder = (fs::path(d.AppDir()) / "db").string();
  } else {
    o.protector =
        std::make_shared<platform::FileKeyDataProtection>(fs::path(d.AppDir()) / kStoreKeyFile);
  }
  auto db = sqlite::DB::New(folder, o);
  if (Status st = db->Open(d.ctx()); !st) return std::unexpected(st.error());
  return db;
}

namespace {

// Passes every call on to the store's sink and notes the raw items.
class recordingFingerprintedSink final : public collect::FingerprintedCollectSink {
 public:
  recordingFingerprintedSink(collect::FingerprintedCollectSink& inner, StoringSink& owner)
      : inner_(inner), owner_(owner) {}
  void AddExtractedRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi) override {
    note(rdi, {});
    inner_.AddExtractedRDI(ctx, rdi);
  }
  void AddRDI(const Context& ctx, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>& relations) override {
    note(rdi, relations);
    inner_.AddRDI(ctx, rdi, relations);
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context& ctx, const std::string& text) override {
    return inner_.QueryPreviousCollectionRDIs(ctx, text);
  }

 private:
  void note(const dataitem::RawDataItemPtr& rdi,
            const std::vector<dataitem::RawDataItemRelation>& relations) {
    // A null item is not recorded and onRDI never sees it, but the forwarding methods still pass
    // it on to the inner sink.
    if (!rdi) return;
    // Collectors may deliver from several tasks.
    std::lock_guard lock(mu_);
    owner_.rdis.push_back(rdi);
    owner_.relations.insert(owner_.relations.end(), relations.begin(), relations.end());
    if (owner_.onRDI) owner_.onRDI(rdi);
  }
  collect::FingerprintedCollectSink& inner_;
  StoringSink& owner_;
  std::mutex mu_;
};

}  // namespace

Status StoringSink::WithFingerprint(const Context& ctx, const std::string& fp,
                                    const collect::FingerprintedFunc& fn,
                                    const std::vector<collect::Option>& opts) {
  // The fingerprint is set before the inner call, so it is kept even when that call fails or the
  // callback never runs.
  fingerprint = fp;
  return inner_.WithFingerprint(
      ctx, fp,
      [&](collect::FingerprintedCollectSink& s) -> Status {
        // The recorder lives only for this callback, and its mutex is its own. So the lock
        // serialises recording within one WithFingerprint call, not across separate calls.
        recordingFingerprintedSink rec(s, *this);
        return fn ? fn(rec) : Ok();
      },
      opts);
}

}  // namespace kavet::dev
