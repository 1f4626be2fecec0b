// The configuration file: HTTP port and TLS, admin store, connectors, audit trail, caller
// authentication. Load reads, expands $NAME/${NAME} references, decodes strictly (unknown keys
// and wrong kinds are errors naming the line), fills defaults and validates.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace velmo::config {

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
};

// Limits of the HTTP front door; zero takes the default (ApplyDefaults fills them in).
struct ServerLimits {
  int64_t MaxConnections = 0;          // open connections; more are answered 503 and closed
  int64_t Workers = 0;                 // handler threads at most
  int64_t MaxQueuedRequests = 0;       // requests waiting for a handler thread before 503
  Duration HeaderTimeout{0};           // to receive a request's header
  Duration BodyTimeout{0};             // to receive its body (and to send the answer)
  Duration IdleTimeout{0};             // a kept-alive connection waiting for its next request
  int64_t MaxBodyBytes = 0;            // request body size; larger bodies get 413
  int64_t MaxSessions = 0;             // live MCP sessions per connector; the oldest idle one goes first
  int64_t MaxSessionsPerIdentity = 0;  // live sessions of one identity per connector; its own oldest idle goes
  Duration SessionIdleTimeout{0};      // an MCP session unused this long expires
};

struct Server {
  int64_t Port = 0;
  // The address to listen on; empty: every interface, or loopback only when authentication is
  // off.
  std::string Host;
  std::optional<TLSConfig> TLS;
  ServerLimits Limits;
};

struct StoreConfig {
  std::string Driver;
  std::string Path;
  std::string DSN;
};

struct Database {
  std::string Driver;
  std::string DSN;
};

struct Connector {
  std::string ID;
  std::string Path;
  config::Database Database;
};

struct OAuth2Config {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;
};

struct ShipperConfig {
  std::string Endpoint;
  Duration Interval{0};
  int64_t BatchSize = 0;
  std::map<std::string, std::string> Headers;
  std::optional<OAuth2Config> OAuth2;
};

struct LogFileConfig {
  std::string Path;
  int64_t MaxSizeMB = 0;
  int64_t MaxBackups = 0;
  int64_t MaxAgeDays = 0;
  bool Compress = false;
};

struct Audit {
  std::string SQLitePath;
  // Refuse a tool call whose audit entry cannot be stored (each call stores its entry before it
  // runs); needs SQLitePath.
  bool FailClosed = false;
  ShipperConfig Shipper;
  ShipperConfig RuntimeMetrics;
  std::optional<LogFileConfig> LogFile;
};

struct OIDCConfig {
  std::string Issuer;
  std::string Audience;
  std::string PortalClientID;
  std::optional<bool> PreferIDToken;
  // What a verified token whose subject is no identity of kind oidc in the admin store gets:
  // "deny" (the default), "role:<name>" (acts under that role) or "unrestricted".
  std::string UnknownSubjects;
  // The claim that names the caller's identity; empty: preferred_username, else sub.
  std::string IdentityClaim;
};

struct Auth {
  bool Enabled = false;
  std::optional<OIDCConfig> OIDC;
};

struct DevclientOIDC {
  std::string Username;
  std::string Password;
};

struct DevclientIdentity {
  std::string Identity;
  std::string Token;
  DevclientOIDC OIDC;
};

// Settings of a development MCP client; accepted by the decoder and otherwise unused.
struct Devclient {
  std::string Token;
  std::string OIDCClientID;
  std::vector<DevclientIdentity> Identities;
};

// The authentication discovery document that the portal reads.
struct OIDCDiscovery {
  std::string Issuer;
  std::string ClientID;
  bool PreferIDToken = false;
};

struct AuthDiscovery {
  bool Enabled = false;
  std::optional<OIDCDiscovery> OIDC;
};

// {"enabled":..,"oidc":{"issuer":..,"client_id":..,"prefer_id_token":..}}, with oidc left out
// when absent and prefer_id_token left out when false.
nlohmann::ordered_json ToJSON(const AuthDiscovery& d);

struct Summary;  // config/summary.h

struct Config {
  config::Server Server;
  StoreConfig Store;
  std::vector<Connector> Connectors;
  config::Audit Audit;
  config::Auth Auth;
  config::Devclient Devclient;

  // A copy of the connectors in file order with the connector defaults applied to the copy.
  std::vector<Connector> EffectiveConnectors() const;
  AuthDiscovery Discovery() const;
  // The redacted summary (config/summary.h): no policies, keys or identities yet.
  config::Summary Summary() const;
};

// Reads, expands, decodes, defaults and validates the file at path. Errors:
// "reading config file %q: ...", "parsing config file %q: ...", "invalid config %q: ...".
Result<Config> Load(const std::string& path);

// Load, except that a file without connectors passes validation (every other rule holds). The
// first-boot wizard completes such a file with the connectors the operator enters.
Result<Config> LoadWithoutConnectors(const std::string& path);

// The whole configuration as YAML with every key written (absent sections as null), texts
// double-quoted; Decode of the result gives back the same configuration.
std::string EncodeYAML(const Config& cfg);

// Decodes configuration text (already expanded) strictly; errors name the line.
Result<Config> Decode(const std::string& text);

// Fills the defaults in place.
void ApplyDefaults(Config& cfg);

// The first validation problem, or success.
Status Validate(const Config& cfg);

}  // namespace velmo::config
