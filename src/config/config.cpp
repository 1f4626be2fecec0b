/*
 * Turns a YAML configuration file into a checked Config, and derives the connector list and the
 * authentication discovery document from it. Loading is a pipeline of reading, expanding
 * environment references, decoding, filling defaults and validating, and the first failure ends
 * it. Decoding works through tables that map a key to a closure writing straight into a field of
 * the Config being built, so a table must not outlive that Config. Defaults have to come before
 * validation, because the checks reject port 0 and a first connector without an id, both of which
 * the defaults fill in.
 */
#include "config/config.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/yaml_decode.h"

namespace velmo::config {
namespace {

using namespace yamlutil;
using Fields = std::map<std::string, FieldDecoder, std::less<>>;

// Shorthands binding a key path to a destination.
FieldDecoder str(std::string key, std::string& out) {
  // The key is copied because the parameter is gone once the closure runs, while out is held by
  // reference and must still exist at that point. The same holds for the shorthands below.
  return [key, &out](const YAML::Node& n) { return ToString(n, key, out); };
}
FieldDecoder integer(std::string key, int64_t& out) {
  return [key, &out](const YAML::Node& n) { return ToInt(n, key, out); };
}
FieldDecoder boolean(std::string key, bool& out) {
  return [key, &out](const YAML::Node& n) { return ToBool(n, key, out); };
}
FieldDecoder duration(std::string key, Duration& out) {
  return [key, &out](const YAML::Node& n) { return ToDuration(n, key, out); };
}
FieldDecoder strings(std::string key, std::vector<std::string>& out) {
  return [key, &out](const YAML::Node& n) { return ToStringList(n, key, out); };
}

// A section that may be absent: a null value leaves it absent.
template <typename T, typename DecodeFn>
FieldDecoder optionalSection(std::optional<T>& out, DecodeFn decode) {
  // The decode callable is copied into the closure, so a temporary lambda can be passed in; out
  // stays a reference to the field in the Config.
  return [&out, decode](const YAML::Node& n) -> Status {
    if (IsNullNode(n)) {
      out.reset();
      return {};
    }
    // Decoding goes into a fresh value that is moved over only on success, so a failed section
    // leaves out as it was rather than half filled.
    T value{};
    if (auto st = decode(n, value); !st) return st;
    out = std::move(value);
    return {};
  };
}

// The prefix p is the full path of the section, so an error names the whole key: with p
// "audit.shipper.oauth2" the first entry reports "audit.shipper.oauth2.token_url".
Status decodeOAuth2(const YAML::Node& n, const std::string& p, OAuth2Config& o) {
  return DecodeMap(n, p, true,
                   Fields{{"token_url", str(p + ".token_url", o.TokenURL)},
                          {"client_id", str(p + ".client_id", o.ClientID)},
                          {"client_secret", str(p + ".client_secret", o.ClientSecret)},
                          {"scopes", strings(p + ".scopes", o.Scopes)}});
}

// Serves both audit.shipper and audit.runtime_metrics; p tells them apart in messages. The lambdas
// copy p but refer to s, which the caller owns.
Status decodeShipper(const YAML::Node& n, const std::string& p, ShipperConfig& s) {
  return DecodeMap(
      n, p, true,
      Fields{{"endpoint", str(p + ".endpoint", s.Endpoint)},
             {"interval", duration(p + ".interval", s.Interval)},
             {"batch_size", integer(p + ".batch_size", s.BatchSize)},
             {"headers", [&s, p](const YAML::Node& v) { return ToStringMap(v, p + ".headers", s.Headers); }},
             {"oauth2", optionalSection(s.OAuth2, [p](const YAML::Node& v, OAuth2Config& o) {
                return decodeOAuth2(v, p + ".oauth2", o);
              })}});
}

// Leaves a missing id or path empty. applyConnectorDefaults fills what can be derived and
// validateConnectors rejects the rest.
Status decodeConnector(const YAML::Node& n, const std::string& p, Connector& c) {
  return DecodeMap(n, p, true,
                   Fields{{"id", str(p + ".id", c.ID)},
                          {"path", str(p + ".path", c.Path)},
                          {"database", [&c, p](const YAML::Node& v) {
                             return DecodeMap(v, p + ".database", true,
                                              Fields{{"driver", str(p + ".database.driver", c.Database.Driver)},
                                                     {"dsn", str(p + ".database.dsn", c.Database.DSN)}});
                           }}});
}

// Decodes a YAML list by calling decode(node, path, item) per entry. The path carries the
// zero-based index, so a bad id in the first connector is reported for key "connectors[0].id".
template <typename T, typename DecodeFn>
FieldDecoder listOf(std::string key, std::vector<T>& out, DecodeFn decode) {
  return [key, &out, decode](const YAML::Node& n) -> Status {
    // Clearing comes before the null check, so a null list means an empty one and earlier contents
    // do not survive.
    out.clear();
    if (IsNullNode(n)) return {};
    if (!n.IsSequence()) return Fail(At(n, fmt::format("cannot decode a non-list into {}", key)));
    for (size_t i = 0; i < n.size(); ++i) {
      // A new item per entry keeps keys left out of one entry from inheriting the value of the
      // entry before. If an entry fails, those already decoded stay in out, but Decode drops the
      // whole Config on an error.
      T item{};
      if (auto st = decode(n[i], fmt::format("{}[{}]", key, i), item); !st) return st;
      out.push_back(std::move(item));
    }
    return {};
  };
}

Status decodeDevIdentity(const YAML::Node& n, const std::string& p, DevclientIdentity& d) {
  return DecodeMap(n, p, true,
                   Fields{{"identity", str(p + ".identity", d.Identity)},
                          {"token", str(p + ".token", d.Token)},
                          {"oidc", [&d, p](const YAML::Node& v) {
                             return DecodeMap(v, p + ".oidc", true,
                                              Fields{{"username", str(p + ".oidc.username", d.OIDC.Username)},
                                                     {"password", str(p + ".oidc.password", d.OIDC.Password)}});
                           }}});
}

// Builds one table per section first and then the root table that refers to them. The root lambdas
// capture those local tables by reference, so they are valid only while this function runs. A new
// key needs an entry here, since a key missing from the tables is an error.
Status decodeConfig(const YAML::Node& root, Config& c) {
  auto& lim = c.Server.Limits;
  // The limits are written directly under server in the file, although they are stored one level
  // deeper in Server.Limits.
  Fields server{{"port", integer("server.port", c.Server.Port)},
                {"host", str("server.host", c.Server.Host)},
                {"max_connections", integer("server.max_connections", lim.MaxConnections)},
                {"workers", integer("server.workers", lim.Workers)},
                {"max_queued_requests", integer("server.max_queued_requests", lim.MaxQueuedRequests)},
                {"header_timeout", duration("server.header_timeout", lim.HeaderTimeout)},
                {"body_timeout", duration("server.body_timeout", lim.BodyTimeout)},
                {"idle_timeout", duration("server.idle_timeout", lim.IdleTimeout)},
                {"max_body_bytes", integer("server.max_body_bytes", lim.MaxBodyBytes)},
                {"max_sessions", integer("server.max_sessions", lim.MaxSessions)},
                {"max_sessions_per_identity", integer("server.max_sessions_per_identity", lim.MaxSessionsPerIdentity)},
                {"session_idle_timeout", duration("server.session_idle_timeout", lim.SessionIdleTimeout)},
                {"tls", optionalSection(c.Server.TLS, [](const YAML::Node& v, TLSConfig& t) {
                   return DecodeMap(v, "server.tls", true,
                                    Fields{{"enabled", boolean("server.tls.enabled", t.Enabled)},
                                           {"cert_file", str("server.tls.cert_file", t.CertFile)},
                                           {"key_file", str("server.tls.key_file", t.KeyFile)}});
                 })}};
  Fields store{{"driver", str("store.driver", c.Store.Driver)},
               {"path", str("store.path", c.Store.Path)},
               {"dsn", str("store.dsn", c.Store.DSN)}};
  // The two shipper sections share one decoder and differ in the path prefix and the destination.
  Fields audit{
      {"sqlite_path", str("audit.sqlite_path", c.Audit.SQLitePath)},
      {"fail_closed", boolean("audit.fail_closed", c.Audit.FailClosed)},
      {"shipper", [&c](const YAML::Node& v) { return decodeShipper(v, "audit.shipper", c.Audit.Shipper); }},
      {"runtime_metrics",
       [&c](const YAML::Node& v) { return decodeShipper(v, "audit.runtime_metrics", c.Audit.RuntimeMetrics); }},
      {"log_file", optionalSection(c.Audit.LogFile, [](const YAML::Node& v, LogFileConfig& l) {
         return DecodeMap(v, "audit.log_file", true,
                          Fields{{"path", str("audit.log_file.path", l.Path)},
                                 {"max_size_mb", integer("audit.log_file.max_size_mb", l.MaxSizeMB)},
                                 {"max_backups", integer("audit.log_file.max_backups", l.MaxBackups)},
                                 {"max_age_days", integer("audit.log_file.max_age_days", l.MaxAgeDays)},
                                 {"compress", boolean("audit.log_file.compress", l.Compress)}});
       })}};
  Fields auth{{"enabled", boolean("auth.enabled", c.Auth.Enabled)},
              {"oidc", optionalSection(c.Auth.OIDC, [](const YAML::Node& v, OIDCConfig& o) {
                 return DecodeMap(v, "auth.oidc", true,
                                  Fields{{"issuer", str("auth.oidc.issuer", o.Issuer)},
                                         {"audience", str("auth.oidc.audience", o.Audience)},
                                         {"portal_client_id", str("auth.oidc.portal_client_id", o.PortalClientID)},
                                         {"unknown_subjects", str("auth.oidc.unknown_subjects", o.UnknownSubjects)},
                                         {"identity_claim", str("auth.oidc.identity_claim", o.IdentityClaim)},
                                         {"prefer_id_token", [&o](const YAML::Node& n) -> Status {
                                            // This setting has three states. Null clears it, which
                                            // lets Discovery choose by issuer, whereas an explicit
                                            // false is stored and overrides that choice.
                                            if (IsNullNode(n)) {
                                              o.PreferIDToken.reset();
                                              return {};
                                            }
                                            // ToBool writes to a plain bool, so the value passes
                                            // through a local and the optional is set only after a
                                            // successful decode.
                                            bool b = false;
                                            if (auto st = ToBool(n, "auth.oidc.prefer_id_token", b); !st) return st;
                                            o.PreferIDToken = b;
                                            return {};
                                          }}});
               })}};
  Fields devclient{{"token", str("devclient.token", c.Devclient.Token)},
                   {"oidc_client_id", str("devclient.oidc_client_id", c.Devclient.OIDCClientID)},
                   {"identities", listOf("devclient.identities", c.Devclient.Identities, decodeDevIdentity)}};
  // The empty path stands for the document root: a misspelled key here is reported as unknown key
  // "conectors" without a section, while one inside server adds "in server".
  return DecodeMap(
      root, "", true,
      Fields{{"server", [&](const YAML::Node& v) { return DecodeMap(v, "server", true, server); }},
             {"store", [&](const YAML::Node& v) { return DecodeMap(v, "store", true, store); }},
             {"connectors", listOf("connectors", c.Connectors, decodeConnector)},
             {"audit", [&](const YAML::Node& v) { return DecodeMap(v, "audit", true, audit); }},
             {"auth", [&](const YAML::Node& v) { return DecodeMap(v, "auth", true, auth); }},
             {"devclient", [&](const YAML::Node& v) { return DecodeMap(v, "devclient", true, devclient); }}});
}

// Works in place, and a second run changes nothing. Only the first connector may go without an id;
// a later one keeps its empty id so that validateConnectors can report it.
void applyConnectorDefaults(std::vector<Connector>& connectors) {
  for (size_t i = 0; i < connectors.size(); ++i) {
    auto& c = connectors[i];
    if (c.ID.empty() && i == 0) c.ID = "default";
    // Depends on the id set just above: an unnamed first connector gets "/mcp/default", and one
    // with id "hr" gets "/mcp/hr".
    if (c.Path.empty()) c.Path = "/mcp/" + c.ID;
  }
}

// Zero passes, because it stands for the default. After ApplyDefaults no limit is zero any more,
// so the check matters for negative values, which the defaults leave alone.
Status validateLimits(const ServerLimits& l) {
  // The first entry spells out the pair type and the braced entries after it take theirs from it,
  // so keep a typed entry in front when reordering.
  for (auto [key, value] : {std::pair<const char*, int64_t>{"max_connections", l.MaxConnections},
                            {"workers", l.Workers},
                            {"max_queued_requests", l.MaxQueuedRequests},
                            {"max_body_bytes", l.MaxBodyBytes},
                            {"max_sessions", l.MaxSessions},
                            {"max_sessions_per_identity", l.MaxSessionsPerIdentity}})
    if (value < 0) return Fail("server.{} must not be negative (got {})", key, value);
  // Durations get their own loop because they are printed with their unit, for example "got -1s".
  for (auto [key, value] : {std::pair<const char*, Duration>{"header_timeout", l.HeaderTimeout},
                            {"body_timeout", l.BodyTimeout},
                            {"idle_timeout", l.IdleTimeout},
                            {"session_idle_timeout", l.SessionIdleTimeout}})
    if (value.count() < 0) return Fail("server.{} must not be negative (got {})", key, formatDuration(value));
  return {};
}

Status validateShipper(const ShipperConfig& s, const std::string& section) {
  // Zero takes the default; a negative value would reach the store as "no limit".
  if (s.Interval.count() < 0)
    return Fail("{}.interval must not be negative (got {})", section, formatDuration(s.Interval));
  if (s.BatchSize < 0) return Fail("{}.batch_size must not be negative (got {})", section, s.BatchSize);
  // Without OAuth2 an empty endpoint is accepted, so a section that is left out passes.
  if (!s.OAuth2) return {};
  // The endpoint is checked before the credentials, so a section with neither reports the endpoint
  // first. Scopes are not checked and may be empty.
  if (s.Endpoint.empty()) return Fail("{}.oauth2 is set but {}.endpoint is empty", section, section);
  if (s.OAuth2->TokenURL.empty()) return Fail("{}.oauth2.token_url is required", section);
  if (s.OAuth2->ClientID.empty()) return Fail("{}.oauth2.client_id is required", section);
  if (s.OAuth2->ClientSecret.empty()) return Fail("{}.oauth2.client_secret is required", section);
  return {};
}

}  // namespace

// Stops after decoding: no environment expansion, no defaults and no validation. Keys absent from
// the text keep the initial values from the struct definitions, which is how ApplyDefaults
// recognizes them.
Result<Config> Decode(const std::string& text) {
  auto doc = ParseDocument(text);
  if (!doc) return Fail(doc.error());
  Config cfg;
  if (auto st = decodeConfig(*doc, cfg); !st) return Fail(st.error());
  return cfg;
}

// Zero or empty counts as not set, so an explicit zero in the file also turns into the default:
// max_backups: 0 becomes 5. Negative values pass through unchanged for Validate to reject. Calling
// this twice gives the same result as calling it once.
void ApplyDefaults(Config& cfg) {
  if (cfg.Server.Port == 0) cfg.Server.Port = 8080;
  auto& lim = cfg.Server.Limits;
  using std::chrono::seconds;
  if (lim.MaxConnections == 0) lim.MaxConnections = 10000;
  if (lim.Workers == 0) lim.Workers = 64;
  if (lim.MaxQueuedRequests == 0) lim.MaxQueuedRequests = 256;
  if (lim.HeaderTimeout.count() == 0) lim.HeaderTimeout = seconds(10);
  if (lim.BodyTimeout.count() == 0) lim.BodyTimeout = seconds(30);
  if (lim.IdleTimeout.count() == 0) lim.IdleTimeout = seconds(60);
  // 4 << 20 is 4,194,304 bytes, or 4 MiB.
  if (lim.MaxBodyBytes == 0) lim.MaxBodyBytes = 4 << 20;
  if (lim.MaxSessions == 0) lim.MaxSessions = 10000;
  if (lim.MaxSessionsPerIdentity == 0) lim.MaxSessionsPerIdentity = 100;
  // Applies whenever the oidc section is present, even with authentication turned off.
  if (cfg.Auth.OIDC && cfg.Auth.OIDC->UnknownSubjects.empty()) cfg.Auth.OIDC->UnknownSubjects = "deny";
  if (lim.SessionIdleTimeout.count() == 0) lim.SessionIdleTimeout = std::chrono::hours(1);

  applyConnectorDefaults(cfg.Connectors);
  // Only the shipper gets these defaults; the interval and batch size of RuntimeMetrics stay zero
  // when not set.
  if (cfg.Audit.Shipper.Interval.count() == 0) cfg.Audit.Shipper.Interval = std::chrono::seconds(30);
  if (cfg.Audit.Shipper.BatchSize == 0) cfg.Audit.Shipper.BatchSize = 200;
  // An absent log_file section stays absent. Its path has no default, so an empty one is left for
  // validateSettings to refuse.
  if (cfg.Audit.LogFile) {
    auto& l = *cfg.Audit.LogFile;
    if (l.MaxSizeMB == 0) l.MaxSizeMB = 100;
    if (l.MaxBackups == 0) l.MaxBackups = 5;
    if (l.MaxAgeDays == 0) l.MaxAgeDays = 30;
  }
}

namespace {

// Expects the connector defaults to be applied already; otherwise a first connector without an id
// fails here. Checks run in file order, and the first problem is returned with its index.
Status validateConnectors(const Config& cfg) {
  std::set<std::string> ids, paths;
  for (size_t i = 0; i < cfg.Connectors.size(); ++i) {
    const auto& c = cfg.Connectors[i];
    if (c.ID.empty()) return Fail("connectors[{}].id is required", i);
    // insert reports false for an id already in the set, so the later of two equal entries is
    // named: ids a and a give "connectors[1].id".
    if (!ids.insert(c.ID).second) return Fail("connectors[{}].id {} is duplicated", i, quote(c.ID));
    if (c.Path.empty() || c.Path[0] != '/') return Fail("connectors[{}].path must start with /", i);
    // Paths are compared byte for byte, so /P and /p count as different.
    if (!paths.insert(c.Path).second) return Fail("connectors[{}].path {} is duplicated", i, quote(c.Path));
    const auto& d = c.Database.Driver;
    if (d.empty()) return Fail("connectors[{}].database.driver is required", i);
    // The match is case-sensitive; "Postgres" is refused.
    if (d != "postgres" && d != "mysql" && d != "sqlserver")
      return Fail("connectors[{}].database.driver {} is not supported", i, quote(d));
    // An unset environment variable expands to nothing and so shows up as an empty dsn, hence the
    // hint in the message.
    if (c.Database.DSN.empty())
      return Fail(
          "connectors[{}].database.dsn is required (did you forget to set the referenced environment "
          "variable?)",
          i);
  }
  return {};
}

// Holds the rules that do not concern connectors, kept apart so that load can apply them to a file
// without any.
Status validateSettings(const Config& cfg) {
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535) return Fail("server.port {} is out of range", cfg.Server.Port);
  if (auto st = validateLimits(cfg.Server.Limits); !st) return st;
  // The file names are needed only when TLS is enabled; a disabled section may leave them out.
  if (cfg.Server.TLS && cfg.Server.TLS->Enabled &&
      (cfg.Server.TLS->CertFile.empty() || cfg.Server.TLS->KeyFile.empty()))
    return Fail("server.tls.enabled is true but cert_file/key_file are not both set");

  const auto& s = cfg.Store;
  if (s.Driver.empty()) return Fail("store.driver is required (\"sqlite\" or \"postgres\")");
  // Each driver uses one of the two fields: sqlite the path, postgres the dsn. Filling the other
  // one is an error rather than being ignored, so a mixed-up store section is noticed at load
  // time.
  if (s.Driver == "sqlite") {
    if (s.Path.empty()) return Fail("store.path is required when store.driver is sqlite");
    if (!s.DSN.empty()) return Fail("store.dsn must not be set when store.driver is sqlite (use store.path)");
  } else if (s.Driver == "postgres") {
    if (s.DSN.empty()) return Fail("store.dsn is required when store.driver is postgres");
    if (!s.Path.empty()) return Fail("store.path must not be set when store.driver is postgres (use store.dsn)");
  } else {
    return Fail("store.driver {} is not supported (use \"sqlite\" or \"postgres\")", quote(s.Driver));
  }

  const auto& a = cfg.Audit;
  // Entries are shipped out of the local SQLite file, so an endpoint without that file is refused.
  // This runs before validateShipper and therefore wins over a negative interval in the same
  // section.
  if (!a.Shipper.Endpoint.empty() && a.SQLitePath.empty())
    return Fail(
        "audit.shipper.endpoint is set but audit.sqlite_path is empty \u2014 there is no local buffer to ship from");
  if (auto st = validateShipper(a.Shipper, "audit.shipper"); !st) return st;
  if (!a.RuntimeMetrics.Endpoint.empty() && a.SQLitePath.empty())
    return Fail(
        "audit.runtime_metrics.endpoint is set but audit.sqlite_path is empty \u2014 there is no local runtime "
        "buffer");
  if (auto st = validateShipper(a.RuntimeMetrics, "audit.runtime_metrics"); !st) return st;
  if (a.FailClosed && a.SQLitePath.empty())
    return Fail(
        "audit.fail_closed is true but audit.sqlite_path is empty \u2014 there is no store to hold entries before "
        "calls run");
  if (a.LogFile) {
    if (a.LogFile->Path.empty()) return Fail("audit.log_file.path is required when audit.log_file is set");
    if (a.LogFile->MaxSizeMB < 0 || a.LogFile->MaxBackups < 0 || a.LogFile->MaxAgeDays < 0)
      return Fail("audit.log_file.max_size_mb, max_backups and max_age_days must not be negative");
  }
  // With authentication off an incomplete oidc section is accepted, and with it on the section may
  // still be absent.
  if (cfg.Auth.Enabled && cfg.Auth.OIDC) {
    if (cfg.Auth.OIDC->Issuer.empty()) return Fail("auth.oidc.issuer is required when auth.oidc is set");
    if (cfg.Auth.OIDC->Audience.empty()) return Fail("auth.oidc.audience is required when auth.oidc is set");
    const std::string& u = cfg.Auth.OIDC->UnknownSubjects;
    // "role:" is 5 characters, so the size check demands a name after it: "role:" fails and
    // "role:x", with 6, passes. Empty is allowed for a Config that has not been through
    // ApplyDefaults.
    if (!u.empty() && u != "deny" && u != "unrestricted" && !(u.starts_with("role:") && u.size() > 5))
      return Fail("auth.oidc.unknown_subjects must be \"deny\", \"unrestricted\" or \"role:<name>\" (got {})",
                  quote(u));
  }
  return {};
}

// Runs the whole pipeline and wraps each stage's error in its own prefix, so the message shows
// whether reading, parsing or validating failed.
Result<Config> load(const std::string& path, bool connectorsRequired) {
  auto raw = ReadFile(path);
  if (!raw) return Fail(raw.error().Wrap(fmt::format("reading config file {}", quote(path))));
  // Expansion works on the raw text before parsing, so a variable's value is parsed as part of the
  // YAML around it.
  auto cfg = Decode(expandEnv(*raw));
  if (!cfg) return Fail(cfg.error().Wrap(fmt::format("parsing config file {}", quote(path))));
  ApplyDefaults(*cfg);
  // The condition groups as (connectorsRequired || has connectors). Connector checks are skipped
  // only when the list is empty and that is allowed; connectors that are present must be valid
  // either way.
  Status st = connectorsRequired || !cfg->Connectors.empty() ? Validate(*cfg) : validateSettings(*cfg);
  if (!st) return Fail(st.error().Wrap(fmt::format("invalid config {}", quote(path))));
  return cfg;
}

}  // namespace

// Connector problems are reported before problems in the other sections. Nothing is filled in
// here, so a hand-built Config needs ApplyDefaults first.
Status Validate(const Config& cfg) {
  if (cfg.Connectors.empty()) return Fail("connectors must configure at least one connector");
  if (auto st = validateConnectors(cfg); !st) return st;
  return validateSettings(cfg);
}

Result<Config> Load(const std::string& path) { return load(path, true); }

Result<Config> LoadWithoutConnectors(const std::string& path) { return load(path, false); }

std::vector<Connector> Config::EffectiveConnectors() const {
  std::vector<Connector> out = Connectors;
  applyConnectorDefaults(out);
  return out;
}

// Publishes the oidc part only when authentication is on, the section exists and a portal client
// id is set. Validation does not require that id, so a valid Config may give just the enabled
// flag.
AuthDiscovery Config::Discovery() const {
  AuthDiscovery d;
  d.Enabled = Auth.Enabled;
  if (Auth.Enabled && Auth.OIDC && !Auth.OIDC->PortalClientID.empty()) {
    OIDCDiscovery o;
    o.Issuer = Auth.OIDC->Issuer;
    o.ClientID = Auth.OIDC->PortalClientID;
    if (Auth.OIDC->PreferIDToken) {
      o.PreferIDToken = *Auth.OIDC->PreferIDToken;
    } else {
      o.PreferIDToken = toLower(Auth.OIDC->Issuer).find("accounts.google.com") != std::string::npos;
    }
    d.OIDC = o;
  }
  return d;
}

// ordered_json keeps the order of insertion, so the keys come out in a fixed order and the text
// can be compared as a whole.
nlohmann::ordered_json ToJSON(const AuthDiscovery& d) {
  nlohmann::ordered_json out = {{"enabled", d.Enabled}};
  if (d.OIDC) {
    nlohmann::ordered_json o = {{"issuer", d.OIDC->Issuer}, {"client_id", d.OIDC->ClientID}};
    if (d.OIDC->PreferIDToken) o["prefer_id_token"] = true;
    out["oidc"] = o;
  }
  return out;
}

}  // namespace velmo::config
