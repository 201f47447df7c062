// The HTTP server's open connections and the one place their cancellation comes from. Each
// connection's session runs bound to the cancellation signal of its member here, and three kinds
// of cancellation reach it:
// - idle close: a connection that waits for its next request is closed, the longest waiting
//   first, to make way when connections or descriptors run short;
// - stop: every connection closes as soon as it waits for its next request, so requests in
//   progress finish first;
// - hard stop: every connection ends now, requests in progress included.
// Idle close and stop are total cancellation, which a session lets through only while it waits
// for a request (see `Member::wait_for_request`); a hard stop is terminal cancellation, which
// always passes. Every signal is emitted on the connection's own strand, so it never lands
// between a session's last look at its state and the read it starts.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "async/semaphore.hpp"

namespace pellucor::serving {

class ConnectionSet {
  struct Entry;
  using Entries = std::list<std::shared_ptr<Entry>>;

 public:
  // One connection's place in the set, held by its session for the connection's whole life;
  // the connection counts until the member is dropped, so drop it after closing the socket.
  class Member {
   public:
    Member(Member&& other) noexcept;
    Member& operator=(Member&&) = delete;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();

    // The signal to spawn the connection's session with (async::detached_with_signal): it
    // outlives the member, since the spawn uses it after the session's frame, and with it the
    // member, is gone.
    [[nodiscard]] std::shared_ptr<boost::asio::cancellation_signal> signal();
    // On the connection's strand, around the wait for the next request's first byte. The
    // session lets total cancellation through for exactly that span, which is what makes an
    // idle close or a stop reach it then and only then:
    //   member.mark_waiting();
    //   co_await this_coro::reset_cancellation_state(enable_total_cancellation());
    //   ... the read ...
    //   co_await this_coro::reset_cancellation_state();
    //   member.mark_busy();
    void mark_waiting();
    void mark_busy();

   private:
    friend class ConnectionSet;
    Member(ConnectionSet& set, Entries::iterator entry, async::SemaphorePermit permit);
    ConnectionSet* set_;
    Entries::iterator entry_;
    async::SemaphorePermit permit_;
  };

  ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Adds a connection served on `strand`; none once the set has been closed for good.
  [[nodiscard]] std::optional<Member> add(boost::asio::any_io_executor strand);

  [[nodiscard]] std::size_t size();
  // Once more than `limit` connections are open (not counting those already chosen for
  // closing), closes idle ones down to a little below it, so that the scan does not run again
  // for every accepted connection.
  void close_idle_above(std::size_t limit);
  // Closes up to `count` connections that wait for their next request, the longest waiting
  // first. Returns how many were chosen; a chosen one that a request reaches first stays open.
  // Each connection's close is reported to the process's descriptor relief
  // (platform/descriptors.hpp), whose waits it may end.
  std::size_t close_oldest_idle(std::size_t count);

  // Idle connections close now, the others once their request is answered.
  void stop();
  // Every connection ends now.
  void hard_stop();
  // Completes when the last connection has closed; no connection is added while it waits.
  [[nodiscard]] boost::asio::awaitable<void> all_closed();

 private:
  void emit_to_all(boost::asio::cancellation_type type);
  void remove(Entries::iterator entry);

  // One permit per open connection; taking them all waits until the last one has closed.
  std::shared_ptr<async::AsyncSemaphore> open_;
  std::mutex mutex_;
  Entries entries_;
};

}  // namespace pellucor::serving
