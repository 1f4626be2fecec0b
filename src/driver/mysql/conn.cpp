/*
 * Opens MySQL connections, runs text statements on them and turns the client library's errors into
 * driver errors. Conn::Open sets the options before connecting, then checks encryption and fixes
 * the session's time zone before it hands the connection out. A failure with a client-side code
 * marks the connection broken, so that it is not reused. killConnection opens a separate
 * connection to end another one by its thread id.
 */
#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "driver/mysql/conn_impl.h"

namespace velmo::driver::mysql {
namespace {

constexpr uint64_t kNoSuchThread = 1094;  // ER_NO_SUCH_THREAD
// Bounds the side connection of killConnection, so that a kill does not wait long on an
// unresponsive server.
constexpr Duration kKillConnectTimeout = std::chrono::seconds(5);

// The client library keeps process-wide state that must be set up once, before threads use it.
void libraryInit() {
  // A static local is initialised once even when several threads arrive together; the others wait
  // for it.
  static const bool done = [] {
    mysql_library_init(0, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

// Whole seconds for the client's time-out options, rounded up; 0 leaves the default.
unsigned int seconds(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  // The cap of 365 days, 31,536,000 seconds, keeps the cast within unsigned int.
  return static_cast<unsigned int>(std::min<int64_t>(s, 365LL * 24 * 3600));
}

Duration connectTimeout(const Context& ctx, const DSN& dsn) {
  Duration t = dsn.Timeout;
  if (auto left = ctx.Remaining()) {
    auto l = std::chrono::duration_cast<Duration>(*left);
    // A zero DSN time-out means none is set, so the remaining time applies. With 10 s in the DSN
    // and 3 s left the result is 3 s. The floor of one tick keeps a deadline that has just passed
    // from reading as "no limit".
    if (t == Duration::zero() || l < t) t = std::max(l, Duration(1));
  }
  return t;
}

void setOptions(MYSQL* m, const Context& ctx, const DSN& dsn) {
  if (unsigned int s = seconds(connectTimeout(ctx, dsn)); s > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  if (unsigned int s = seconds(dsn.ReadTimeout); s > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
  if (unsigned int s = seconds(dsn.WriteTimeout); s > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  unsigned int protocol = dsn.Unix ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, dsn.Charset.c_str());
  my_bool on = 1, off = 0;
  switch (dsn.TLS) {
    case TLSMode::kOff:
      break;
    case TLSMode::kPreferred:
      // Asks for TLS without enforcing it; checkTLS does not count this mode as required either,
      // so a plain connection is accepted.
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
    case TLSMode::kVerify:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
    case TLSMode::kSkipVerify:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
  }
}

// A DSN that asks for TLS never settles for a plain connection.
Status checkTLS(MYSQL* m, const DSN& dsn) {
  bool required = dsn.TLS == TLSMode::kVerify || dsn.TLS == TLSMode::kSkipVerify;
  if (required && mysql_get_ssl_cipher(m) == nullptr)
    return Fail("TLS is required but the server did not set up an encrypted connection");
  return {};
}

// The client library's own codes. Server errors such as 1146 lie outside the range and leave the
// connection usable.
bool clientSide(unsigned int code) { return code >= 2000 && code < 3000; }

// Errors that say nothing about the statement but that the server cannot be reached or went
// away: CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR, CR_UNKNOWN_HOST, CR_SERVER_GONE_ERROR,
// CR_SERVER_HANDSHAKE_ERR, CR_SERVER_LOST, CR_SSL_CONNECTION_ERROR, CR_SERVER_LOST_EXTENDED,
// ER_CON_COUNT_ERROR, ER_SERVER_SHUTDOWN, ER_CONNECTION_KILLED.
bool unavailable(unsigned int code) {
  constexpr unsigned int kCodes[] = {2002, 2003, 2005, 2006, 2012, 2013, 2026, 2055, 1040, 1053, 1927};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// killConnection matches the start of this text, "Error <code> ", so the two must change together.
Error formatError(unsigned int code, const char* state, const char* message) {
  Error e(fmt::format("Error {} ({}): {}", code, state, message));
  if (unavailable(code)) return Unavailable(e);
  return e;
}

}  // namespace

Conn::Conn(MysqlHandle h) : handle_(std::move(h)) {
  // Both values are read once, so the handle must already be connected.
  threadId_ = mysql_thread_id(handle_.get());
  socket_ = static_cast<int>(mysql_get_socket(handle_.get()));
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const DSN& dsn, unsigned long extraFlags) {
  libraryInit();
  if (ctx.Done()) return Fail(ctx.Err());
  MysqlHandle h(mysql_init(nullptr));
  if (!h) return Fail("allocating a connection handle: out of memory");
  MYSQL* m = h.get();
  setOptions(m, ctx, dsn);
  // A CALL can return several results, which the client has to announce that it accepts, for text
  // and prepared statements alike.
  unsigned long flags = CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS | extraFlags;
  if (dsn.ClientFoundRows) flags |= CLIENT_FOUND_ROWS;
  if (mysql_real_connect(m, dsn.Unix ? nullptr : dsn.Host.c_str(), dsn.User.c_str(), dsn.Password.c_str(),
                         dsn.DBName.empty() ? nullptr : dsn.DBName.c_str(), dsn.Unix ? 0 : dsn.Port,
                         dsn.Unix ? dsn.Socket.c_str() : nullptr, flags) == nullptr) {
    // The error text belongs to the handle and must be copied before h closes it on return.
    return Fail(formatError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  if (auto st = checkTLS(m, dsn); !st) return Fail(st.error());
  std::unique_ptr<Conn> conn(new Conn(std::move(h)));
  // Date-times are read and written in UTC. The collation is a validated plain word.
  std::string init = "SET time_zone = '+00:00'";
  if (!dsn.Collation.empty()) init += ", collation_connection = " + dsn.Collation;
  // On failure conn is destroyed, which closes the connection.
  if (auto st = conn->Exec(init); !st) return Fail(st.error());
  return conn;
}

Error Conn::serverError() {
  MYSQL* m = handle_.get();
  unsigned int code = mysql_errno(m);
  // The code has to be read before another call on this handle overwrites it.
  if (clientSide(code)) broken_ = true;
  return formatError(code, mysql_sqlstate(m), mysql_error(m));
}

Error Conn::stmtError(MYSQL_STMT* stmt) {
  unsigned int code = mysql_stmt_errno(stmt);
  if (clientSide(code)) broken_ = true;
  return formatError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Status Conn::Exec(std::string_view sql) {
  MYSQL* m = handle_.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return Fail(serverError());
  ++exchanges_;
  for (;;) {
    if (MYSQL_RES* r = mysql_store_result(m)) {
      // A null result is ambiguous: a field count of 0 means the statement returns no rows, any
      // other count means that reading its rows failed.
      mysql_free_result(r);
    } else if (mysql_field_count(m) != 0) {
      return Fail(serverError());
    }
    // 0 means another result follows, -1 that none is left. Results left unread would make the
    // next command fail as out of sync.
    int rc = mysql_next_result(m);
    if (rc > 0) return Fail(serverError());
    if (rc < 0) return {};
  }
}

Status Conn::Ping() {
  if (mysql_ping(handle_.get()) != 0) return Fail(serverError());
  ++exchanges_;
  return {};
}

bool killConnection(const DSN& dsn, uint64_t threadId) {
  DSN side = dsn;
  // Zero would leave the library's default, so it is replaced as well: 30 s becomes 5 s, while 2 s
  // stays.
  if (side.Timeout == Duration::zero() || side.Timeout > kKillConnectTimeout) side.Timeout = kKillConnectTimeout;
  side.ReadTimeout = side.WriteTimeout = kKillConnectTimeout;
  // A background context is used so that no caller's expired deadline can prevent the kill.
  auto conn = Conn::Open(Context::Background(), side);
  if (!conn) return false;
  auto st = (*conn)->Exec(fmt::format("KILL CONNECTION {}", threadId));
  if (st) return true;
  // A thread that no longer exists counts as killed. The space after the code keeps a longer
  // number with the same digits from matching.
  return startsWith(st.error().message(), fmt::format("Error {} ", kNoSuchThread));
}

}  // namespace velmo::driver::mysql
