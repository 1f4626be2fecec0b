#include "audit/ship.h"

#include <nlohmann/json.hpp>
#include <span>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"

namespace velmo::audit {
namespace {

// Ships rows as one batch; a batch refused as too large is tried again in halves. Stops at the
// first failure of any other kind (the endpoint is down: the rest would fail too).
void shipRows(const Context& ctx, ShipSource& store, Shipper& shipper, std::span<const StoredEntry> rows,
              ShipResult& r) {
  std::vector<Entry> entries;
  std::vector<int64_t> ids;
  entries.reserve(rows.size());
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    entries.push_back(row.Entry);
    ids.push_back(row.ID);
  }
  auto st = shipper.Ship(ctx, entries);
  if (!st) {
    bool tooLarge = st.error().kind() == ErrorKind::kTooLarge;
    if (tooLarge && rows.size() > 1 && !ctx.Done()) {
      size_t half = rows.size() / 2;
      shipRows(ctx, store, shipper, rows.first(half), r);
      if (!r.Err && r.Err.error().kind() != ErrorKind::kTooLarge) return;
      shipRows(ctx, store, shipper, rows.subspan(half), r);
      return;
    }
    // The first failure is reported, unless a size refusal came first and this one stops the
    // batch (the halves still to come must not be tried against an endpoint that is down).
    if (!r.Err && (tooLarge || r.Err.error().kind() != ErrorKind::kTooLarge)) return;
    Error e = st.error().Wrap(fmt::format("shipper {}", quote(shipper.Name())));
    if (tooLarge)
      e = e.Wrap(fmt::format("audit entry {} is too large for the endpoint, it stays in the store", ids[0]));
    r.Err = Fail(std::move(e));
    return;
  }
  // Accepted: the rows go even when ctx ended meanwhile, or the endpoint gets them twice.
  if (auto d = store.DeleteEntries(Context::Background(), ids); !d) {
    if (r.Err) r.Err = Fail(d.error().Wrap("purging shipped audit entries"));
    return;
  }
  r.Shipped += static_cast<int64_t>(rows.size());
}

}  // namespace

std::string EncodeBatch(const std::vector<Entry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += ToJSON(entries[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out.push_back(']');
  return out;
}

Status HTTPShipper::Ship(const Context& ctx, const std::vector<Entry>& entries) {
  http::ClientRequest req;
  req.Method = "POST";
  req.URL = Endpoint;
  req.Body = EncodeBatch(entries);
  req.Header.Set("Content-Type", "application/json");
  req.MaxBodyBytes = 1 << 20;
  // The endpoint client sets the time limits and turns redirects off, with or without headers.
  static const http::EndpointClient kPlain({}, nullptr);
  auto resp = (Client ? *Client : kPlain).Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error().Wrap(fmt::format("shipping batch to {}", RedactURL(Endpoint))));
  if (resp->Status >= 200 && resp->Status <= 299) return {};
  Error e(fmt::format("shipper endpoint {} returned status {}", RedactURL(Endpoint), resp->Status),
          resp->Status == 413 ? ErrorKind::kTooLarge : ErrorKind::kNone);
  return Fail(std::move(e));
}

std::shared_ptr<http::EndpointClient> NewHTTPShipperClient(const config::ShipperConfig& shipper) {
  Headers headers;
  for (const auto& [name, value] : shipper.Headers) headers.Set(name, value);
  std::shared_ptr<http::TokenSource> tokens;
  if (shipper.OAuth2) {
    const auto& o = *shipper.OAuth2;
    tokens =
        std::make_shared<http::TokenSource>(http::ClientCredentials{o.TokenURL, o.ClientID, o.ClientSecret, o.Scopes});
  }
  return std::make_shared<http::EndpointClient>(std::move(headers), std::move(tokens));
}

ShipResult ShipBatch(const Context& ctx, ShipSource& store, Shipper& shipper, int64_t batchSize) {
  ShipResult r;
  auto rows = store.Unshipped(ctx, batchSize);
  if (!rows) {
    r.Err = Fail(rows.error().Wrap("reading unshipped audit entries"));
    return r;
  }
  r.Read = static_cast<int64_t>(rows->size());
  if (!rows->empty()) shipRows(ctx, store, shipper, *rows, r);
  return r;
}

Result<int64_t> ShipOnce(const Context& ctx, ShipSource& store, Shipper& shipper, int64_t batchSize) {
  auto r = ShipBatch(ctx, store, shipper, batchSize);
  if (!r.Err) return Fail(r.Err.error());
  return r.Shipped;
}

void RunShipLoop(const Context& ctx, ShipSource& store, Shipper& shipper, Duration interval, int64_t batchSize) {
  using Clock = Context::Clock;
  auto next = Clock::now() + interval;
  while (SleepFor(ctx, next - Clock::now())) {
    int64_t shipped = 0;
    Status failure;
    // Full batches that went out mean more may be waiting: keep going until the store has
    // fewer than a batch left, nothing could be shipped, or the loop is told to stop.
    while (true) {
      auto r = ShipBatch(ctx, store, shipper, batchSize);
      shipped += r.Shipped;
      if (!r.Err && failure) failure = r.Err;
      if (r.Read < batchSize || r.Shipped == 0 || ctx.Done()) break;
    }
    if (!failure) log::Warn("audit shipping failed, will retry next cycle", {{"error", failure.error()}});
    if (shipped > 0) log::Info("shipped audit entries", {{"count", shipped}, {"shipper", shipper.Name()}});
    // Like a ticker: ticks missed while a cycle ran are skipped, not made up for.
    next += interval;
    if (auto now = Clock::now(); next <= now) next = now + interval;
  }
}

}  // namespace velmo::audit
