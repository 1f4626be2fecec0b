// A load generator that speaks MCP's streamable HTTP transport: each client opens its own
// keep-alive connection, initializes a session (when the server hands out one) and then calls
// one method back to back, checking that every answer is a successful result. Prints one JSON
// object with the figures; exits 1 when any call failed.
//
//   velmo-loadgen --url http://127.0.0.1:8080/mcp/shop --clients 8 --duration 5s
//     --tool get_orders_by_pk --args '{"id":$RAND}' --rand 1:1000000
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Drives an MCP server with several client threads and measures how long their calls take. The
// command line becomes one Options value that main and the clients share read-only, while each
// thread owns a Client with its own connection. Client::open must succeed before Client::call,
// since it connects and, unless stateless, starts the session whose id later posts carry. A call
// sends its request through post and lets check judge the answer. The main thread holds the
// clients back until they have all tried to connect, then times, stops and joins them and merges
// their latencies.
struct Options {
  std::string host = "127.0.0.1", port = "8080", target = "/";
  int clients = 1;
  double durationSec = 0, warmupSec = 0;
  long count = 0;  // calls per client when > 0 (instead of a duration)
  std::string method = "tools/call";
  std::string tool;
  std::string args = "{}";
  long randLo = 1, randHi = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stateless = false;                  // revision 2026-07-28: no initialize, no session, _meta on each request
  uint64_t seed = std::random_device{}();  // of the $RAND sequences; each run draws its own unless given
};

// Exits with status 2, which tells a wrong command line apart from status 1 for failed calls. As
// it never returns, callers need no value or jump after it.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "velmo-loadgen: " << why
            << "\nusage: velmo-loadgen --url http://host:port/path [--clients N] (--duration 5s | --count N)"
               " [--warmup 1s] [--method tools/call|tools/list] [--tool NAME] [--args JSON] [--rand LO:HI]"
               " [--header 'Name: value']... [--stateless] [--seed N]\n";
  std::exit(2);
}

// The ms suffix is tested before s because 500ms ends in both. 500ms gives 0.5, 5s gives 5, and a
// bare number counts as seconds.
double parseSeconds(const std::string& s) {
  try {
    if (s.ends_with("ms")) return std::stod(s.substr(0, s.size() - 2)) / 1000;
    if (s.ends_with("s")) return std::stod(s.substr(0, s.size() - 1));
    return std::stod(s);
  } catch (const std::exception&) {
    usage("invalid duration " + s);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the argument after the flag by moving i, so the outer loop resumes at the next
    // flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("flag needs an argument: " + a);
      return argv[++i];
    };
    if (a == "--url") {
      std::string u = value();
      if (!u.starts_with("http://")) usage("only http:// URLs are supported: " + u);
      u = u.substr(7);
      auto slash = u.find('/');
      std::string hostport = u.substr(0, slash);
      o.target = slash == std::string::npos ? "/" : u.substr(slash);
      auto colon = hostport.rfind(':');
      o.host = hostport.substr(0, colon);
      o.port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
    } else if (a == "--clients") {
      o.clients = std::stoi(value());
    } else if (a == "--duration") {
      o.durationSec = parseSeconds(value());
    } else if (a == "--warmup") {
      o.warmupSec = parseSeconds(value());
    } else if (a == "--seed") {
      o.seed = std::stoull(value());
    } else if (a == "--count") {
      o.count = std::stol(value());
    } else if (a == "--method") {
      o.method = value();
    } else if (a == "--tool") {
      o.tool = value();
    } else if (a == "--args") {
      o.args = value();
    } else if (a == "--rand") {
      std::string r = value();
      auto colon = r.find(':');
      if (colon == std::string::npos) usage("--rand wants LO:HI");
      o.randLo = std::stol(r.substr(0, colon));
      o.randHi = std::stol(r.substr(colon + 1));
    } else if (a == "--stateless") {
      o.stateless = true;
    } else if (a == "--header") {
      std::string h = value();
      // Splitting at the first colon lets the value contain colons itself. The spaces before the
      // value are dropped below.
      auto colon = h.find(':');
      if (colon == std::string::npos) usage("--header wants 'Name: value'");
      std::string v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      o.headers.emplace_back(h.substr(0, colon), v);
    } else {
      usage("unknown flag " + a);
    }
  }
  if (o.clients < 1) usage("--clients must be at least 1");
  // The two tests are equal when both options are given and when neither is, so both cases are
  // refused. Later code can therefore take count > 0 as the sign of a counted run and zero as that
  // of a timed one.
  if ((o.durationSec > 0) == (o.count > 0)) usage("give exactly one of --duration and --count");
  if (o.method == "tools/call" && o.tool.empty()) usage("tools/call needs --tool");
  return o;
}

// One client's connection and session.
class Client {
 public:
  explicit Client(const Options& o) : o_(o), stream_(ioc_) {}

  // Connects and initializes; an empty string on success, else what went wrong.
  std::string open() {
    try {
      tcp::resolver resolver(ioc_);
      stream_.connect(resolver.resolve(o_.host, o_.port));
      // Without this, the kernel may hold back small writes to merge them, and that wait would
      // show up in the latencies.
      stream_.socket().set_option(tcp::no_delay(true));
    } catch (const std::exception& e) {
      return std::string("connect: ") + e.what();
    }
    // A stateless run has no handshake: version and client details travel with the requests, and
    // session_ stays empty.
    if (o_.stateless) return "";
    nlohmann::json init = {{"jsonrpc", "2.0"},
                           {"id", nextID_++},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", nlohmann::json::object()},
                             {"clientInfo", {{"name", "velmo-loadgen"}, {"version", "1"}}}}}};
    std::string err;
    auto res = post(init.dump(), err);
    if (!res) return "initialize: " + err;
    if (res->result() != http::status::ok) return fmt::format("initialize: HTTP {}", res->result_int());
    if (auto it = res->find("Mcp-Session-Id"); it != res->end()) session_ = std::string(it->value());
    // A notification has no id and gets no JSON-RPC answer, so only the exchange itself has to
    // succeed; the HTTP status is not looked at.
    auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", err);
    if (!note) return "notifications/initialized: " + err;
    return "";
  }

  // One call; an empty string on success, else what went wrong.
  std::string call(std::mt19937_64& rng) {
    std::string body;
    long id = nextID_++;
    // The stateless revision names version and client on every request.
    std::string meta = o_.stateless ? R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                      R"("io.modelcontextprotocol/clientCapabilities":{},)"
                                      R"("io.modelcontextprotocol/clientInfo":{"name":"velmo-loadgen","version":"1"}})"
                                    : "";
    if (o_.method == "tools/call") {
      std::string args = o_.args;
      std::uniform_int_distribution<long> dist(o_.randLo, o_.randHi);
      // Each $RAND gets a draw of its own. The loop ends because the digits put in cannot form
      // another $RAND.
      for (size_t at; (at = args.find("$RAND")) != std::string::npos;) args.replace(at, 5, std::to_string(dist(rng)));
      body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":{},"arguments":{}{}}}}})",
                         id, nlohmann::json(o_.tool).dump(), args, meta);
    } else {
      // meta starts with a comma so that it can follow another member. Here it comes first in
      // params, so the comma is cut off.
      body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{{{}}}}})", id,
                         nlohmann::json(o_.method).dump(), meta.empty() ? "" : meta.substr(1));
    }
    // A paged list counts as one call: every page up to the last.
    for (std::string cursor;;) {
      // Starts empty for each page, because post takes text already in err as a failure.
      std::string err;
      auto res = post(body, err);
      if (!res) return err;
      if (res->result() != http::status::ok)
        return fmt::format("HTTP {}: {}", res->result_int(), res->body().substr(0, 200));
      // check sets cursor to that of the next page, or empties it on the last one. With no cursor
      // left, bad is empty and is returned as success; otherwise the next page is requested under
      // a new id.
      if (auto bad = check(*res, &cursor); !bad.empty() || cursor.empty()) return bad;
      body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{{"cursor":{}{}}}}})", nextID_++,
                         nlohmann::json(o_.method).dump(), nlohmann::json(cursor).dump(), meta);
    }
  }

 private:
  // Sends one request and waits for its response on the client's connection. Returns nothing when
  // the exchange fails or the server will not keep the connection open, and leaves the reason in
  // err, which must be empty on entry. An HTTP error status still counts as a response, so callers
  // look at it themselves.
  std::optional<http::response<http::string_body>> post(const std::string& body, std::string& err) {
    http::request<http::string_body> req{http::verb::post, o_.target, 11};
    req.set(http::field::host, o_.host + ":" + o_.port);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (o_.stateless) {
      req.set("Mcp-Protocol-Version", "2026-07-28");
      req.set("Mcp-Method", o_.method);
      if (o_.method == "tools/call") req.set("Mcp-Name", o_.tool);
    } else {
      req.set("Mcp-Protocol-Version", "2025-06-18");
    }
    if (!session_.empty()) req.set("Mcp-Session-Id", session_);
    // set replaces a field of the same name, so a --header overrides the values above, and of two
    // with the same name the last wins.
    for (const auto& [k, v] : o_.headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    try {
      http::write(stream_, req);
      http::response_parser<http::string_body> parser;
      // Beast limits the size of a response body by default, and a result above that limit would
      // end in a read error.
      parser.body_limit(boost::none);
      // A read can take in bytes beyond the current response. buffer_ is a member so that the next
      // read finds them.
      http::read(stream_, buffer_, parser);
      auto res = parser.release();
      // The next call could not use a connection that is about to close, so even a complete
      // response becomes a failure here. The word "closed" in this text is what makes the client's
      // thread in main stop.
      if (!res.keep_alive()) err = "server closed the connection";
      if (!err.empty()) return std::nullopt;
      return res;
    } catch (const std::exception& e) {
      err = e.what();
      return std::nullopt;
    }
  }

  // The JSON-RPC answer, from a JSON body or the last data event of an event stream.
  static std::string check(const http::response<http::string_body>& res, std::string* nextCursor) {
    std::string_view payload = res.body();
    std::string joined;
    if (res[http::field::content_type].starts_with("text/event-stream")) {
      size_t at = 0;
      while (at < payload.size()) {
        size_t end = payload.find('\n', at);
        if (end == std::string_view::npos) end = payload.size();
        std::string_view line = payload.substr(at, end - at);
        if (line.starts_with("data:")) {
          line.remove_prefix(5);
          if (line.starts_with(' ')) line.remove_prefix(1);
          // Each data line replaces the one before, so the last one must hold the whole answer by
          // itself.
          joined.assign(line);
        }
        // For a last line without a newline, end is the payload's size, and this step takes at
        // past it and ends the loop.
        at = end + 1;
      }
      // payload is a view, so joined is declared outside the branch to stay alive for the parsing
      // below.
      payload = joined;
    }
    // The whole answer is parsed, without building a document; only a failure is decoded again
    // for its message.
    Verdict v;
    // Strict mode is off, so text after the JSON value does not fail the parse. Success takes a
    // result key, no error key and an isError that is not true.
    if (nlohmann::json::sax_parse(payload, &v, nlohmann::json::input_format_t::json, false) && v.result && !v.error &&
        !v.isError) {
      *nextCursor = v.nextCursor;
      return "";
    }
    auto msg = nlohmann::json::parse(payload, nullptr, false);
    if (msg.is_discarded()) return "answer is not JSON: " + std::string(payload.substr(0, 200));
    if (msg.contains("error")) return "JSON-RPC error: " + msg["error"].dump();
    if (!msg.contains("result")) return "answer has no result: " + msg.dump().substr(0, 200);
    return "tool error: " + msg["result"].dump().substr(0, 300);
  }

  // Reads a JSON-RPC answer's top-level "result"/"error" and the result's "isError".
  struct Verdict : nlohmann::json_sax<nlohmann::json> {
    bool result = false, error = false, isError = false;
    std::string nextCursor;
    // Counts open objects and arrays alike, so the answer's own keys are at depth 1 and those of
    // the result at depth 2. In {"result":{"content":[{"isError":true}],"isError":false}} the
    // inner flag sits at depth 4 and is ignored.
    int depth = 0;
    bool inResult = false;  // inside the object under the top-level "result"
    std::string key1, key2;
    bool null() override { return true; }
    bool boolean(bool b) override {
      if (depth == 2 && inResult && key2 == "isError") isError = b;
      return true;
    }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& s) override {
      if (depth == 2 && inResult && key2 == "nextCursor") nextCursor = s;
      return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      ++depth;
      // key1 still holds the last key read at depth 1 when the object under it opens. An array
      // under "result" leaves inResult false.
      if (depth == 2 && key1 == "result") inResult = true;
      return true;
    }
    bool key(string_t& k) override {
      if (depth == 1) {
        key1 = k;
        if (k == "result") result = true;
        // The key alone is enough, so an error of null also counts as a failure.
        if (k == "error") error = true;
      } else if (depth == 2 && inResult) {
        key2 = k;
      }
      return true;
    }
    bool end_object() override {
      if (depth == 2) inResult = false;
      --depth;
      return true;
    }
    bool start_array(std::size_t) override {
      ++depth;
      return true;
    }
    bool end_array() override {
      --depth;
      return true;
    }
    // Returning false makes sax_parse return false, which sends check on to its second parse for
    // the message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  };

  // Held by reference, so the options must outlive the client.
  const Options& o_;
  // Declared before stream_, which is built on it: members are created in this order and destroyed
  // in reverse.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string session_;
  long nextID_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // Each thread writes its own slot of latencies and errors, and the main thread reads them after
  // the joins, so neither needs a lock.
  std::vector<std::vector<uint32_t>> latencies(o.clients);  // microseconds
  std::vector<long> errors(o.clients, 0);
  std::mutex errMu;
  std::string firstError;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, measuring{false}, stop{false};

  auto fail = [&](const std::string& e) {
    std::lock_guard lock(errMu);
    if (firstError.empty()) firstError = e;
  };

  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(o);
      // Adding the client's number gives each client a different sequence, while the same --seed
      // repeats them all in a later run.
      std::mt19937_64 rng(o.seed + static_cast<uint64_t>(c));
      auto err = client.open();
      // Counted before the error check, so a client that failed to connect does not keep the main
      // thread waiting forever.
      ++ready;
      if (!err.empty()) {
        fail(err);
        ++errors[c];
        return;
      }
      while (!go) std::this_thread::yield();
      auto& lat = latencies[c];
      for (long n = 0; !stop && (o.count == 0 || n < o.count); ++n) {
        auto t0 = Clock::now();
        err = client.call(rng);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (!err.empty()) {
          ++errors[c];
          fail(err);
          // No call can succeed once the connection is gone, so the client ends here. After other
          // failures, such as a tool error, it carries on with the next call.
          if (err.starts_with("connect") || err.find("closed") != std::string::npos) return;
          continue;
        }
        // A timed run records the calls that finish inside the measuring window, leaving out the
        // warmup. A counted run has no warmup and records each successful call.
        if (measuring || o.count > 0) lat.push_back(static_cast<uint32_t>(us));
      }
    });
  }
  while (ready < o.clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  go = true;
  Clock::time_point start;
  if (o.count > 0) {
    start = Clock::now();
    for (auto& t : threads) t.join();
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmupSec));
    measuring = true;
    start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.durationSec));
    measuring = false;
  }
  // A counted run has joined its threads by now, so the time covers all of its calls. A timed run
  // takes the length of the window first and joins afterwards, so calls still in flight do not
  // stretch it.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // Joining a thread twice would throw, hence the joinable test for the threads of a counted run.
  for (auto& t : threads)
    if (t.joinable()) t.join();

  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  long errs = 0;
  for (long e : errors) errs += e;
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    // With five samples the median index is 2.5 cut to 2, the third smallest. The min keeps the
    // index inside the array.
    size_t i = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    return all[i] / 1000.0;
  };
  double sum = 0;
  for (auto v : all) sum += v;
  nlohmann::ordered_json out = {{"clients", o.clients},
                                {"calls", all.size()},
                                {"errors", errs},
                                {"seconds", seconds},
                                {"seed", o.seed},
                                {"throughput", all.empty() ? 0.0 : static_cast<double>(all.size()) / seconds},
                                {"mean_ms", all.empty() ? 0.0 : sum / static_cast<double>(all.size()) / 1000.0},
                                {"p50_ms", pct(0.50)},
                                {"p99_ms", pct(0.99)},
                                {"max_ms", all.empty() ? 0.0 : all.back() / 1000.0}};
  if (!firstError.empty()) out["first_error"] = firstError;
  std::cout << out.dump() << "\n";
  return errs > 0 ? 1 : 0;
}
