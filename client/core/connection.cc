/*
 * Finds out whether a server answers at an address, then sends it requests with the login and
 * sorts the replies into outcomes. test_server() probes the address and, on a valid answer, calls
 * accept(), which opens the way for requests; without a connection start() ends them at once. A
 * request passes through start(), send() and finish(), and finish() may go back to send() once
 * after a new login. Overrides win over the settings until the server confirms them: address and
 * port on acceptance, user and password on the first 200 reply. Pending callbacks hold `this`, so
 * the object must stay alive while they can run.
 */
#include "client/core/connection.h"

#include <cstring>

#include "client/core/discovery.h"
#include "client/core/json_reader.h"
#include "client/core/text.h"
#include "common/c_ptr.h"
#include "common/log.h"

// Does nothing by default, so a listener that has no use for the event need not override it.
void TervolanCoreListener::server_accepted(const std::string&, int) {}

// The text is passed as an argument to "%s", so a percent sign in a server's message is not read
// as a format.
void TervolanCoreListener::warning(const std::string& text) {
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", text.c_str());
}

std::string tervolan_basic_auth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size()));
  return std::string("Basic ") + encoded.get();
}

// Cuts the bytes at the first zero byte, so "ab", a zero and "cd" give "ab". The length limit is
// needed because a string_view need not end in a zero.
std::string tervolan_bytes_to_string(std::string_view bytes) {
  return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
}

// Prefers the "message" member of a JSON reply, passed through tervolan_printable() because it
// comes from the server. A body that is not JSON, or has no message or an empty one, gives the
// fixed sentence.
std::string tervolan_forbidden_text(std::string_view body) {
  std::optional<JsonNodePtr> root = tervolan_json_load(body);
  JsonObject* object = root ? tervolan_json_root_object(root->get()) : nullptr;
  std::optional<std::string> message = tervolan_json_string(object, "message");
  if (!message || message->empty()) return "The server does not allow this login to do this";
  return tervolan_printable(*message);
}

namespace {

std::string setting_text(GSettings* settings, const char* key) {
  GCharPtr value(g_settings_get_string(settings, key));
  return value.get();
}

}  // namespace

// TervolanApplication declares the settings and the HTTP object before its connection, so they are
// built earlier and destroyed later; that order has to stay.
TervolanConnection::TervolanConnection(GSettings* settings, TervolanHttp& http,
                                       TervolanCoreListener& listener)
    : settings_(settings), http_(http), listener_(listener) {}

// Replaces the whole set, including overrides given before. Only a user or password makes the
// credentials pending; an address or port is stored by accept() instead.
void TervolanConnection::set_overrides(const TervolanConnectionOverrides& overrides) {
  overrides_ = overrides;
  credentials_pending_ = overrides.user || overrides.password;
}

// The new login is used from the next send() on, but reaches the settings only after a 200 reply.
// Clearing auth_prompted_ lets a refusal of this login ask again.
void TervolanConnection::set_credentials(const std::string& user, const std::string& password) {
  overrides_.user = user;
  overrides_.password = password;
  credentials_pending_ = true;
  auth_prompted_ = false;
}

// The setting is read on each call and not cached, so a changed value takes effect at once unless
// an override hides it. The three getters below work the same way.
std::string TervolanConnection::configured_address() const {
  return overrides_.address.value_or(setting_text(settings_, "rest-addr"));
}

int TervolanConnection::port() const {
  return overrides_.port.value_or(g_settings_get_int(settings_, "rest-port"));
}

std::string TervolanConnection::user() const {
  return overrides_.user.value_or(setting_text(settings_, "rest-user"));
}

std::string TervolanConnection::password() const {
  return overrides_.password.value_or(setting_text(settings_, "rest-pass"));
}

std::string TervolanConnection::url(const std::string& address,
                                    const std::string& path_and_query) const {
  // An IPv6 literal needs brackets in a URL; the scan and the resolver give IPv4 only, but a
  // --server value may be one.
  bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port()) +
         path_and_query;
}

// Goes straight to the HTTP object, since start() would turn it away before a server is accepted.
// No login is sent, and failures are logged without a warning to the listener.
void TervolanConnection::probe(const std::string& address, guint deadline_ms,
                               std::function<void(std::optional<int> api)> done) {
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Testing %s:%d\n", address.c_str(), port());
  TervolanHttpRequest request;
  request.url = url(address, "/api/helo");
  request.deadline_ms = deadline_ms;
  request.max_body = kTervolanReplySmall;
  http_.send(std::move(request), [done = std::move(done)](TervolanHttpReply reply) {
    if (reply.status == 0) {
      TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s\n", reply.error.c_str());
      done(std::nullopt);
      return;
    }
    if (reply.status != 200) {
      done(std::nullopt);
      return;
    }
    // A 200 reply alone is not enough: the body must also yield an API version, so another web
    // server at this address is not accepted.
    done(tervolan_parse_helo(tervolan_bytes_to_string(reply.body)));
  });
}

// accept() runs before `done`, so the callback already sees the new connection. A failed test
// leaves an earlier connection as it was.
void TervolanConnection::test_server(const std::string& address,
                                     std::function<void(bool accepted)> done) {
  probe(address, kTestDeadlineMs, [this, address, done = std::move(done)](std::optional<int> api) {
    if (api) accept(address, *api);
    if (done) done(api.has_value());
  });
}

namespace {

// Carries the C++ callbacks through the single data pointer of the GIO call. It is allocated by
// resolve_and_test() and freed by the resolver callback.
struct Resolution {
  TervolanConnection* connection;
  std::function<void(TervolanConnection::TestOutcome outcome)> done;
  std::function<void(const std::string&)> warn;
};

}  // namespace

void TervolanConnection::resolve_and_test(const std::string& name,
                                          std::function<void(TestOutcome outcome)> done) {
  // An address needs no resolver; a name is looked up without blocking the loop.
  GObjectPtr<GInetAddress> literal(g_inet_address_new_from_string(name.c_str()));
  if (literal) {
    test_server(name, [done = std::move(done)](bool accepted) {
      done(accepted ? TestOutcome::kAccepted : TestOutcome::kFailed);
    });
    return;
  }
  GObjectPtr<GResolver> resolver(g_resolver_get_default());
  auto* resolution = new Resolution{this, std::move(done),
                                    [this](const std::string& text) { listener_.warning(text); }};
  // Only IPv4 is asked for, so a name that has nothing but IPv6 addresses ends as kUnresolved.
  g_resolver_lookup_by_name_with_flags_async(
      resolver.get(), name.c_str(), G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Resolution> resolution(static_cast<Resolution*>(data));
        GError* raw = nullptr;
        GList* addresses =
            g_resolver_lookup_by_name_with_flags_finish(G_RESOLVER(source), result, &raw);
        GErrorPtr error(raw);
        // kUnresolved is kept apart from kFailed so that a caller can tell a bad name from a
        // server that does not answer.
        if (!addresses) {
          resolution->warn(error_text(raw));
          resolution->done(TestOutcome::kUnresolved);
          return;
        }
        // Only the first address is tried. It belongs to the list, so its text is taken before the
        // list is freed; accept() later stores this number in "rest-addr", not the name.
        GCharPtr text(g_inet_address_to_string(G_INET_ADDRESS(addresses->data)));
        g_resolver_free_addresses(addresses);
        resolution->connection->test_server(
            text.get(), [done = std::move(resolution->done)](bool accepted) {
              done(accepted ? TestOutcome::kAccepted : TestOutcome::kFailed);
            });
      },
      resolution);
}

// The connection state is set before anyone is told, so the listener and the hook can send
// requests right away.
void TervolanConnection::accept(const std::string& address, int api_version) {
  server_address_ = address;
  api_version_ = api_version;
  connected_ = true;
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Server found: %s\n", address.c_str());
  // The server answered: the address and port tried are good ones to start from next time.
  g_settings_set_string(settings_, "rest-addr", address.c_str());
  // The port is stored before its override is cleared, so port() returns the same value before and
  // after.
  if (overrides_.port) g_settings_set_int(settings_, "rest-port", *overrides_.port);
  overrides_.address.reset();
  overrides_.port.reset();
  listener_.server_accepted(address, api_version);
  if (accepted_hook_) accepted_hook_();
}

// server_lost() is reported once per lost connection; further calls do nothing until accept() runs
// again.
void TervolanConnection::forget() {
  if (!connected_) return;
  connected_ = false;
  listener_.server_lost();
}

// Called on every 200 reply, but the flag lets only the first one after a new login write. Only
// the parts that were given are stored: a user alone leaves "rest-pass" untouched.
void TervolanConnection::store_accepted_credentials() {
  if (!credentials_pending_) return;
  credentials_pending_ = false;
  if (overrides_.user) g_settings_set_string(settings_, "rest-user", overrides_.user->c_str());
  if (overrides_.password)
    g_settings_set_string(settings_, "rest-pass", overrides_.password->c_str());
  overrides_.user.reset();
  overrides_.password.reset();
}

void TervolanConnection::request(const std::string& method, const std::string& path_and_query,
                                 std::optional<std::string> json_body, gsize max_body,
                                 TervolanResultDone done, guint deadline_ms) {
  start(method, path_and_query, std::move(json_body), max_body, deadline_ms, false,
        std::move(done));
}

// `status` is a reply the caller deals with itself. The outcome is still kRefused, but the
// listener gets no warning for it.
void TervolanConnection::request_expecting(guint status, const std::string& method,
                                           const std::string& path_and_query,
                                           std::optional<std::string> json_body, gsize max_body,
                                           TervolanResultDone done) {
  start(method, path_and_query, std::move(json_body), max_body, kRequestDeadlineMs, false,
        std::move(done), {}, status);
}

void TervolanConnection::request_to_sink(const std::string& path_and_query, gsize max_body,
                                         TervolanHttpBodySink sink, TervolanResultDone done,
                                         guint deadline_ms) {
  start("GET", path_and_query, std::nullopt, max_body, deadline_ms, false, std::move(done),
        std::move(sink));
}

// Quiet requests neither ask for a login on 401 nor report other unexpected statuses. A missing
// reply and a 403 still produce a warning.
void TervolanConnection::request_quiet(const std::string& method, const std::string& path_and_query,
                                       gsize max_body, TervolanResultDone done) {
  start(method, path_and_query, std::nullopt, max_body, kRequestDeadlineMs, true, std::move(done));
}

void TervolanConnection::start(const std::string& method, const std::string& path_and_query,
                               std::optional<std::string> json_body, gsize max_body,
                               guint deadline_ms, bool quiet, TervolanResultDone done,
                               TervolanHttpBodySink sink, guint expected) {
  if (!connected_) {
    // Here `done` runs before start() returns, with a default result, so callers must be ready for
    // an immediate callback.
    done(TervolanResult{});
    return;
  }
  Sending sending;
  sending.request.method = method;
  sending.request.url = url(server_address_, path_and_query);
  sending.request.body = std::move(json_body);
  sending.request.max_body = max_body;
  sending.request.deadline_ms = deadline_ms;
  sending.request.body_sink = std::move(sink);
  sending.done = std::move(done);
  sending.quiet = quiet;
  sending.expected = expected;
  send(std::move(sending));
}

void TervolanConnection::send(Sending sending) {
  // The header is built here and not in start(), so that a request repeated after a new login
  // carries the new user and password.
  sending.request.headers = {{"Authorization", tervolan_basic_auth(user(), password())}};
  // A server that stops sending is given up on before the next poll would ask again.
  int interval = g_settings_get_int(settings_, "update-interval");
  // An update interval of 60 gives 59000 ms. At 1 the result would be 0, so there the request
  // keeps its own timeout.
  if (interval > 1) sending.request.idle_timeout_ms = static_cast<guint>(interval - 1) * 1000;
  // The request is copied because `sending` has to stay complete: finish() may send it a second
  // time.
  TervolanHttpRequest request = sending.request;
  http_.send(std::move(request),
             [this, sending = std::move(sending)](TervolanHttpReply reply) mutable {
               finish(std::move(sending), std::move(reply));
             });
}

// Ends in one of two ways: `done` gets the result, or the request goes out again and `done` waits
// for that reply.
void TervolanConnection::finish(Sending sending, TervolanHttpReply reply) {
  TervolanResult result;
  result.status = reply.status;
  result.body = tervolan_bytes_to_string(reply.body);
  result.error = reply.error;
  if (reply.status == 0) {
    result.outcome = TervolanOutcome::kNoReply;
    listener_.warning(reply.error);
  } else if (reply.status == 200) {
    result.outcome = TervolanOutcome::kOk;
    store_accepted_credentials();
  } else if (reply.status == 401) {
    result.outcome = TervolanOutcome::kUnauthorized;
    // One new login per password: repeated refusals (the window's polling) ask only once.
    if (!sending.quiet && !sending.repeated && !auth_prompted_) {
      // Set before the listener is asked, because a set_credentials() made during that call clears
      // it again; setting it afterwards would undo that.
      auth_prompted_ = true;
      // True means "try again with the current login". Otherwise the request ends as
      // kUnauthorized. `repeated` limits this to one extra attempt, even if the new login is
      // refused too.
      if (listener_.login_needed()) {
        sending.repeated = true;
        send(std::move(sending));
        return;
      }
    }
  } else if (reply.status == 403) {
    // The login is good but its role may not do this: another login prompt would not help, the
    // server's message says what is needed.
    result.outcome = TervolanOutcome::kForbidden;
    listener_.warning(tervolan_forbidden_text(result.body));
  } else {
    // Every status not handled above lands here, even a success code such as 204, so callers that
    // expect one have to look at result.status.
    result.outcome = TervolanOutcome::kRefused;
    if (!sending.quiet && reply.status != sending.expected) {
      listener_.warning("Status code: " + std::to_string(reply.status));
      TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Data: \n%s\n", tervolan_printable(result.body).c_str());
    }
  }
  sending.done(result);
}
