/*
 * Answers requests from a table of scripts instead of a network, delivering each answer from a
 * GLib timer. send() settles the outcome at once, from the scripts and silent hosts known at that
 * moment, and parks it in a heap record; fire() later feeds the body sink, if there is one, and
 * calls the completion callback. pending_ holds the records whose timer has not run yet, so the
 * destructor can cancel them. Answers arrive only while the main loop runs.
 */
#include "client/core/testing/http_fake.h"

#include <algorithm>

struct TervolanHttpFake::Pending {
  TervolanHttpFake* owner = nullptr;
  TervolanHttpReply reply;
  TervolanHttpBodySink sink;
  TervolanHttpDone done;
  guint source = 0;
};

TervolanHttpFake::TervolanHttpFake() = default;

TervolanHttpFake::~TervolanHttpFake() {
  // The timer goes before its record, or it would fire into freed memory. Callbacks of requests
  // still waiting are not called.
  for (Pending* pending : pending_) {
    g_source_remove(pending->source);
    delete pending;
  }
}

void TervolanHttpFake::on(const std::string& key, Script script) {
  scripts_[key] = script;
}

void TervolanHttpFake::silent_host(const std::string& host) {
  silent_.insert(host);
}

std::string TervolanHttpFake::path_of(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return start == std::string::npos ? "/" : url.substr(start);
}

std::string TervolanHttpFake::host_of(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void TervolanHttpFake::send(TervolanHttpRequest request, TervolanHttpDone done) {
  auto* pending = new Pending;
  pending->owner = this;
  pending->done = std::move(done);
  guint delay = 0;
  std::string path = path_of(request.url);
  if (silent_.count(host_of(request.url))) {
    pending->reply.error = "Operation timed out";
    delay = request.deadline_ms;
  } else {
    std::string query_less = path.substr(0, path.find('?'));
    const std::string keys[] = {request.method + " " + request.url, request.method + " " + path,
                                request.method + " " + query_less};
    auto found = scripts_.end();
    // Stops at the most specific key that has a script; after three misses `found` is end(), which
    // means refused.
    for (const std::string& key : keys)
      if ((found = scripts_.find(key)) != scripts_.end()) break;
    if (found == scripts_.end()) {
      pending->reply.error = "Connection refused";
    } else {
      const Script& script = found->second;
      pending->reply.status = script.status;
      if (script.status == 0) {
        pending->reply.error = script.error;
      } else if (script.body.size() > request.max_body) {
        pending->reply.status = 0;
        pending->reply.error = "The reply is too large";
      } else {
        pending->reply.body = script.body;
      }
      delay = script.delay_ms;
      // A delay equal to the deadline still gets its answer. With a delay of 500 and a deadline of
      // 300, the request times out after 300 ms.
      if (delay > request.deadline_ms) {
        pending->reply = TervolanHttpReply{0, "", "Operation timed out"};
        delay = request.deadline_ms;
      }
    }
  }
  // The log keeps what was asked, not the sink (which may hold a file open).
  pending->sink = std::move(request.body_sink);
  // A move need not leave its source empty, so the sink is cleared before the request is logged.
  request.body_sink = nullptr;
  requests_.push_back(std::move(request));
  pending->source = g_timeout_add(delay, fire, pending);
  pending_.insert(pending);
  most_pending_ = std::max(most_pending_, static_cast<int>(pending_.size()));
}

gboolean TervolanHttpFake::fire(gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // Leaves the set before the callback runs, so pending() no longer counts this request there and
  // the destructor cannot delete the record a second time.
  pending->owner->pending_.erase(pending.get());
  TervolanHttpReply& reply = pending->reply;
  if (pending->sink && reply.status == 200) {
    // A few bytes at a time, as a network would split it: pieces end inside tokens.
    std::string body = std::move(reply.body);
    reply.body.clear();
    for (size_t at = 0; at < body.size(); at += kSinkPiece) {
      // A returned text means the sink refused: the remaining pieces are dropped and the request
      // fails with that text. A body of 12 bytes arrives as 5, 5 and 2.
      if (std::optional<std::string> problem =
              pending->sink(std::string_view(body).substr(at, kSinkPiece))) {
        reply = TervolanHttpReply{0, "", std::move(*problem)};
        break;
      }
    }
  }
  pending->done(std::move(reply));
  return G_SOURCE_REMOVE;
}

std::vector<std::string> TervolanHttpFake::sent() const {
  std::vector<std::string> lines;
  for (const TervolanHttpRequest& request : requests_) {
    std::string line = request.method + " " + path_of(request.url);
    if (request.body) line += " " + *request.body;
    lines.push_back(line);
  }
  return lines;
}
