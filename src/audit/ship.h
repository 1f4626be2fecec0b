// Audit shipping: entries wait in the local store until the ship loop posts them, in batches, to
// the operator's endpoint and deletes what the endpoint accepted. Delivery is at least once: a
// batch accepted but not yet deleted (a crash in between) is sent again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "http/oauth2.h"

namespace velmo::audit {

struct StoredEntry {
  int64_t ID = 0;
  audit::Entry Entry;
};

// What shipping needs of the audit store.
class ShipSource {
 public:
  virtual ~ShipSource() = default;
  // Up to limit entries not shipped yet, oldest first.
  virtual Result<std::vector<StoredEntry>> Unshipped(const Context& ctx, int64_t limit) = 0;
  // Removes shipped entries; ids already gone are skipped.
  virtual Status DeleteEntries(const Context& ctx, const std::vector<int64_t>& ids) = 0;
};

class Shipper {
 public:
  virtual ~Shipper() = default;
  // A short name for messages.
  virtual std::string Name() const = 0;
  // Delivers one batch. A refusal for size fails with ErrorKind::kTooLarge, so the caller can
  // split the batch.
  virtual Status Ship(const Context& ctx, const std::vector<Entry>& entries) = 0;
};

// Posts each batch as one JSON array of entries. Any 2xx answer is success; anything else,
// including a redirect, is a failure and the entries stay.
class HTTPShipper : public Shipper {
 public:
  HTTPShipper(std::string endpoint, std::shared_ptr<const http::EndpointClient> client)
      : Endpoint(std::move(endpoint)), Client(std::move(client)) {}
  std::string Name() const override { return "http"; }
  Status Ship(const Context& ctx, const std::vector<Entry>& entries) override;

  std::string Endpoint;
  std::shared_ptr<const http::EndpointClient> Client;  // null: no headers, no token
};

// The client for a shipper section: its static headers, and its OAuth 2.0 token source when
// oauth2 is set. The token endpoint gets none of the static headers.
std::shared_ptr<http::EndpointClient> NewHTTPShipperClient(const config::ShipperConfig& shipper);

// The JSON array of a batch. Text that is not UTF-8 is sent with U+FFFD in place of the bad
// bytes, so one damaged entry never holds up the ones behind it.
std::string EncodeBatch(const std::vector<Entry>& entries);

struct ShipResult {
  int64_t Read = 0;     // entries read from the store
  int64_t Shipped = 0;  // accepted by the endpoint and deleted
  Status Err;           // the first failure; what was shipped before it stays shipped
};

// Reads up to batchSize entries, oldest first, ships them and deletes what was accepted. A batch
// refused as too large (413) is sent again in halves, down to single entries; an entry refused
// on its own stays in the store.
ShipResult ShipBatch(const Context& ctx, ShipSource& store, Shipper& shipper, int64_t batchSize);

// One batch: the number of entries shipped, or the first failure.
Result<int64_t> ShipOnce(const Context& ctx, ShipSource& store, Shipper& shipper, int64_t batchSize);

// Ships every interval until ctx ends; the first batch goes one interval after the start. While
// a full batch was shipped, the next one goes at once, so a backlog drains within one tick.
// Failures are logged ("audit shipping failed, will retry next cycle") and retried next tick.
void RunShipLoop(const Context& ctx, ShipSource& store, Shipper& shipper, Duration interval, int64_t batchSize);

}  // namespace velmo::audit
