// The YAML form of a whole configuration, as the first-boot wizard writes it.
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace velmo::config {
namespace {

// Every text is written double-quoted, so values that look like numbers, booleans or null, and
// DSNs full of YAML indicators, read back as the same text.
void key(YAML::Emitter& out, const char* name) { out << YAML::Key << name << YAML::Value; }
// An empty value still comes out as "", so the key never reads back as null.
void text(YAML::Emitter& out, const char* name, const std::string& value) {
  key(out, name);
  out << YAML::DoubleQuoted << value;
}
void texts(YAML::Emitter& out, const char* name, const std::vector<std::string>& values) {
  key(out, name);
  // Flow keeps the whole list on the key's line. The quoting manipulator acts on the next scalar
  // only, so the loop repeats it for each element.
  out << YAML::Flow << YAML::BeginSeq;
  for (const auto& v : values) out << YAML::DoubleQuoted << v;
  out << YAML::EndSeq;
}
void null(YAML::Emitter& out, const char* name) {
  key(out, name);
  out << YAML::Null;
}

// Writes one shipper section under the given name. emitAudit calls it for both "shipper" and
// "runtime_metrics", so a key added here appears in both.
void emitShipper(YAML::Emitter& out, const char* name, const ShipperConfig& s) {
  key(out, name);
  out << YAML::BeginMap;
  text(out, "endpoint", s.Endpoint);
  key(out, "interval");
  out << formatDuration(s.Interval);
  key(out, "batch_size");
  out << s.BatchSize;
  key(out, "headers");
  out << YAML::BeginMap;
  for (const auto& [k, v] : s.Headers) {
    // A YAML reader takes an implicit key only up to 1024 characters (escapes included).
    if (k.size() > 128) out << YAML::LongKey;
    // The size test counts bytes before escaping. A key of 128 control bytes, each escaped to four
    // characters such as \x01, comes to 512 plus quotes and still fits an implicit key; one of 600
    // such bytes would need 2400, so it takes the long form.
    out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value << YAML::DoubleQuoted << v;
  }
  out << YAML::EndMap;
  // An unset section is written as an explicit null, so the key is present either way and the
  // reader still finds the section unset.
  if (s.OAuth2) {
    key(out, "oauth2");
    out << YAML::BeginMap;
    text(out, "token_url", s.OAuth2->TokenURL);
    text(out, "client_id", s.OAuth2->ClientID);
    text(out, "client_secret", s.OAuth2->ClientSecret);
    texts(out, "scopes", s.OAuth2->Scopes);
    out << YAML::EndMap;
  } else {
    null(out, "oauth2");
  }
  out << YAML::EndMap;
}

void emitServerAndStore(YAML::Emitter& out, const Config& cfg) {
  key(out, "server");
  out << YAML::BeginMap;
  key(out, "port");
  out << cfg.Server.Port;
  // Presence of the section decides the branch, not its Enabled flag: a TLS block that is switched
  // off keeps its file paths in the output.
  if (cfg.Server.TLS) {
    key(out, "tls");
    out << YAML::BeginMap;
    key(out, "enabled");
    out << cfg.Server.TLS->Enabled;
    text(out, "cert_file", cfg.Server.TLS->CertFile);
    text(out, "key_file", cfg.Server.TLS->KeyFile);
    out << YAML::EndMap;
  } else {
    null(out, "tls");
  }
  out << YAML::EndMap;
  key(out, "store");
  out << YAML::BeginMap;
  // All three keys are written whatever the driver is; the ones it has no use for stay as "".
  text(out, "driver", cfg.Store.Driver);
  text(out, "path", cfg.Store.Path);
  text(out, "dsn", cfg.Store.DSN);
  out << YAML::EndMap;
}

void emitConnectors(YAML::Emitter& out, const std::vector<Connector>& connectors) {
  key(out, "connectors");
  if (connectors.empty()) out << YAML::Flow;  // "connectors: []" on the key's line
  // The Flow set just before applies to this one sequence. With at least one connector it is not
  // set, and each connector becomes its own block entry, in vector order.
  out << YAML::BeginSeq;
  for (const auto& c : connectors) {
    out << YAML::BeginMap;
    text(out, "id", c.ID);
    text(out, "path", c.Path);
    key(out, "database");
    out << YAML::BeginMap;
    text(out, "driver", c.Database.Driver);
    text(out, "dsn", c.Database.DSN);
    // Closes the database map first, then the connector's own map.
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

void emitAudit(YAML::Emitter& out, const Audit& a) {
  key(out, "audit");
  out << YAML::BeginMap;
  text(out, "sqlite_path", a.SQLitePath);
  key(out, "fail_closed");
  out << a.FailClosed;
  emitShipper(out, "shipper", a.Shipper);
  emitShipper(out, "runtime_metrics", a.RuntimeMetrics);
  if (a.LogFile) {
    key(out, "log_file");
    out << YAML::BeginMap;
    text(out, "path", a.LogFile->Path);
    key(out, "max_size_mb");
    out << a.LogFile->MaxSizeMB;
    key(out, "max_backups");
    out << a.LogFile->MaxBackups;
    key(out, "max_age_days");
    out << a.LogFile->MaxAgeDays;
    key(out, "compress");
    out << a.LogFile->Compress;
    out << YAML::EndMap;
  } else {
    null(out, "log_file");
  }
  out << YAML::EndMap;
}

void emitAuth(YAML::Emitter& out, const Auth& a) {
  key(out, "auth");
  out << YAML::BeginMap;
  key(out, "enabled");
  out << a.Enabled;
  if (a.OIDC) {
    key(out, "oidc");
    out << YAML::BeginMap;
    text(out, "issuer", a.OIDC->Issuer);
    text(out, "audience", a.OIDC->Audience);
    text(out, "portal_client_id", a.OIDC->PortalClientID);
    key(out, "prefer_id_token");
    // PreferIDToken has three states. Unset becomes null, while an explicit false must stay false,
    // so the optional is tested for presence before its value is written.
    if (a.OIDC->PreferIDToken) {
      out << *a.OIDC->PreferIDToken;
    } else {
      out << YAML::Null;
    }
    out << YAML::EndMap;
  } else {
    null(out, "oidc");
  }
  out << YAML::EndMap;
}

void emitDevclient(YAML::Emitter& out, const Devclient& d) {
  key(out, "devclient");
  out << YAML::BeginMap;
  text(out, "token", d.Token);
  text(out, "oidc_client_id", d.OIDCClientID);
  key(out, "identities");
  out << YAML::BeginSeq;
  for (const auto& i : d.Identities) {
    out << YAML::BeginMap;
    text(out, "identity", i.Identity);
    text(out, "token", i.Token);
    key(out, "oidc");
    out << YAML::BeginMap;
    text(out, "username", i.OIDC.Username);
    text(out, "password", i.OIDC.Password);
    // Closes the oidc map, then the identity entry; the sequence and the devclient map are closed
    // after the loop.
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
}

}  // namespace

// Builds the document as one top-level map, with the emit helpers called in the order the sections
// appear. Each helper writes its own key and closes every map or sequence it opens, which the next
// helper relies on to land at the top level. The output depends on cfg alone, so equal
// configurations give equal text.
std::string EncodeYAML(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  emitServerAndStore(out, cfg);
  emitConnectors(out, cfg.Connectors);
  emitAudit(out, cfg.Audit);
  emitAuth(out, cfg.Auth);
  emitDevclient(out, cfg.Devclient);
  out << YAML::EndMap;
  // c_str() points into the emitter's buffer, so the text is copied before the emitter goes away.
  // The emitter does not end the document with a newline, hence the one added here.
  return std::string(out.c_str()) + "\n";
}

}  // namespace velmo::config
