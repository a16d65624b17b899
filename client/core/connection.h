// The connection to the server: where requests go (the accepted address and "rest-port"), who
// they speak for (Basic credentials), how the server is tested and accepted, and the outcome rule
// that every reply passes before an operation sees it.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

#include "client/core/http.h"
#include "client/core/listener.h"

// How a request ended, as the operations see it.
enum class TervolanOutcome {
  kOk,            // status 200
  kNoReply,       // transport failure, time-out, reply too large
  kUnauthorized,  // status 401 (after the one repeat a new login allows)
  kForbidden,     // status 403: the login is good but may not do this (no new login is asked)
  kRefused,       // any other status
  kNotConnected,  // no server is accepted: nothing was sent
};

// A finished request.
struct TervolanResult {
  TervolanOutcome outcome = TervolanOutcome::kNotConnected;
  guint status = 0;
  std::string body;
  std::string error;  // the transport error when there was no reply
  bool ok() const { return outcome == TervolanOutcome::kOk; }
};

using TervolanResultDone = std::function<void(const TervolanResult& result)>;

// Values given on the command line: used instead of the stored settings, and stored only once
// the server accepted them, so that a mistyped value does not break every later run.
struct TervolanConnectionOverrides {
  std::optional<std::string> address;
  std::optional<int> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

class TervolanConnection {
 public:
  // Time allowed for a server test outside a scan.
  static constexpr guint kTestDeadlineMs = 5000;
  // Time allowed for any other request (replies are bounded in size as well).
  static constexpr guint kRequestDeadlineMs = 60000;
  static constexpr guint kExportDeadlineMs = 600000;

  TervolanConnection(GSettings* settings, TervolanHttp& http, TervolanCoreListener& listener);

  // Takes the command-line values (see TervolanConnectionOverrides).
  void set_overrides(const TervolanConnectionOverrides& overrides);
  // New credentials (a login prompt): used at once, stored once a request succeeds with them.
  void set_credentials(const std::string& user, const std::string& password);

  // The address to try first ("rest-addr" or --server), the port, user and password in use.
  std::string configured_address() const;
  int port() const;
  std::string user() const;
  std::string password() const;

  // Tests one IPv4 address (dotted) with GET /api/helo; `done` gets the negotiated API version,
  // or nothing when the address does not pass. Nothing is accepted.
  void probe(const std::string& address, guint deadline_ms,
             std::function<void(std::optional<int> api)> done);
  // Probes an address and accepts it when it passes; `done` tells whether it was accepted.
  void test_server(const std::string& address, std::function<void(bool accepted)> done);
  // How resolving and testing an address ended.
  enum class TestOutcome { kAccepted, kFailed, kUnresolved };
  // Resolves a name (IPv4 only, without blocking) and tests its first address; kUnresolved,
  // after a warning, when the name does not resolve.
  void resolve_and_test(const std::string& name, std::function<void(TestOutcome outcome)> done);
  // Makes `address` the server every request goes to (stores it in "rest-addr").
  void accept(const std::string& address, int api_version);
  // Forgets the accepted server.
  void forget();
  // Runs after every accepted server (the window fetches the device list then).
  void set_accepted_hook(std::function<void()> hook) { accepted_hook_ = std::move(hook); }

  bool connected() const { return connected_; }
  const std::string& server_address() const { return server_address_; }
  int api_version() const { return api_version_; }
  // The window's login dialog opens once per password (see login_needed).
  bool auth_prompted() const { return auth_prompted_; }
  // "rest-pass" changed: the next refused login may ask again.
  void password_changed() { auth_prompted_ = false; }

  // Sends a request to the accepted server with the credentials; the reply passes the outcome
  // rule (warnings for failures, one repeat after a new login) before `done` runs. Without an
  // accepted server `done` runs at once with kNotConnected.
  void request(const std::string& method, const std::string& path_and_query,
               std::optional<std::string> json_body, gsize max_body, TervolanResultDone done,
               guint deadline_ms = kRequestDeadlineMs);

  // As request(), but a reply with `status` (a 404 from a server older than the endpoint) passes
  // to `done` as kRefused without a warning: the caller says what it means.
  void request_expecting(guint status, const std::string& method, const std::string& path_and_query,
                         std::optional<std::string> json_body, gsize max_body,
                         TervolanResultDone done);

  // As request() for a GET whose good reply's body goes to `sink` piece by piece as it arrives
  // (see TervolanHttpRequest::body_sink); the result's body then stays empty.
  void request_to_sink(const std::string& path_and_query, gsize max_body, TervolanHttpBodySink sink,
                       TervolanResultDone done, guint deadline_ms = kRequestDeadlineMs);

  // As request(), but a reply with any status passes without a warning and without asking for a
  // login (reading the server's configuration: the dialog simply keeps what it shows); only a
  // 403 is still told, since nothing else would say why the dialog stays empty.
  void request_quiet(const std::string& method, const std::string& path_and_query, gsize max_body,
                     TervolanResultDone done);

  // The URL of a path on a server.
  std::string url(const std::string& address, const std::string& path_and_query) const;

 private:
  struct Sending {
    TervolanHttpRequest request;
    TervolanResultDone done;
    bool repeated = false;
    bool quiet = false;
    guint expected = 0;  // a failing status the caller tells of itself
  };
  void start(const std::string& method, const std::string& path_and_query,
             std::optional<std::string> json_body, gsize max_body, guint deadline_ms, bool quiet,
             TervolanResultDone done, TervolanHttpBodySink sink = {}, guint expected = 0);
  void send(Sending sending);
  void finish(Sending sending, TervolanHttpReply reply);
  void store_accepted_credentials();

  GSettings* settings_;
  TervolanHttp& http_;
  TervolanCoreListener& listener_;
  TervolanConnectionOverrides overrides_;
  bool connected_ = false;
  std::string server_address_;
  int api_version_ = 0;
  bool auth_prompted_ = false;
  // Credentials not yet confirmed by the server (command line, prompt).
  bool credentials_pending_ = false;
  std::function<void()> accepted_hook_;
};

// The "Authorization" header value for a user and password: "Basic " and their Base64.
std::string tervolan_basic_auth(const std::string& user, const std::string& password);
// What a 403 reply says, fit for a terminal: the server's "message" ("This needs an
// administrator"), or a text of our own when it has none.
std::string tervolan_forbidden_text(std::string_view body);
// Copies a reply body into text, ending at its first NUL byte.
std::string tervolan_bytes_to_string(std::string_view bytes);
