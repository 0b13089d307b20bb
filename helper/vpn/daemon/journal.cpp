/*
 * Turns daemon states and failures into single lines of text, and writes posted lines to a file
 * descriptor from a background thread. Post puts a line in a bounded queue under mu_; loop takes
 * lines out one at a time and writes each with the mutex released, so a slow descriptor does not
 * hold up the threads that post. The destructor marks the writer as closing and sets a deadline,
 * after which a blocked or failed write ends the thread even if lines are left.
 */
#include "helper/vpn/daemon/journal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "helper/vpn/model/errors.h"

namespace orv::vpn {
namespace {

// What failed and what to check, per code; the reason goes between them.
struct Advice {
  std::string_view code;
  std::string_view failed;
  std::string_view check;
};

// FailureAdvice takes the first entry whose code is equal to the error's. Each `failed` text must
// still read well with " (reason)" after it, since the reason is put between the two texts.
constexpr Advice kAdvice[] = {
    {kConfigurationUntrusted, "/etc/orvane/helper.json is missing, or it or a folder above it is not root's",
     "run the setup from the app, or make the file and its folders root's and not writable by group or others"},
    {kConfigurationUnreadable, "/etc/orvane/helper.json cannot be opened", "check that it is a readable file"},
    {kConfigurationInvalid, "/etc/orvane/helper.json is not a valid configuration", "run the setup again"},
    {kDedicatedIdentitiesRequired, "the configuration names root, or one user for both the core and the desktop user",
     "run the setup again"},
    {kCorePathInvalid, "the configured core path is not absolute and canonical", "run the setup again"},
    {kCoreHashInvalid, "the configured core digest is not 64 hexadecimal digits", "run the setup again"},
    {kAPIOriginRejected, "the configuration names another API origin than this build's",
     "run the setup of this package again"},
    {kBootstrapAddressesRequired, "the provisioning names no bootstrap address, or more than 8",
     "fix /etc/orvane/provisioning.json and run the setup again"},
    {kBootstrapAddressRejected, "a bootstrap address of the provisioning is not a public IP address",
     "fix /etc/orvane/provisioning.json and run the setup again"},
    {kSigningKeysRequired, "the provisioning names no signing key, or more than 4",
     "fix /etc/orvane/provisioning.json and run the setup again"},
    {kSigningKeyInvalid, "a signing key of the provisioning is not an Ed25519 public key in Base64",
     "fix /etc/orvane/provisioning.json and run the setup again"},
    {kCoreIntegrityFailed,
     "the core executable (core_path in /etc/orvane/helper.json) is missing or differs from its recorded digest "
     "(core_sha256)",
     "reinstall the core, or run the setup again after replacing it on purpose"},
    {kRuntimeDirectoryUnavailable, "/run/orvane/core is missing or not root's",
     "start orvd through orvane.service, which creates it"},
    {kAPIConfigurationInvalid, "the API client cannot be set up from the configuration", "run the setup again"},
    {kFirewallInspectionFailed, "the firewall cannot be read",
     "the daemon needs /usr/sbin/nft and the capability CAP_NET_ADMIN (a container must grant it)"},
    {kIPCUnavailable, "the control socket /run/orvane/control.sock cannot be served",
     "check that no other orvd runs and that /run/orvane is root's"},
    {kAdministratorRequired, "this command needs root", "run it as root"},
    {kSettingsUnreadable,
     "the settings file /var/lib/orvane/settings.json cannot be read, so always-on is taken as set",
     "turn always-on on or off again (orvctl settings always-on on|off), which writes the file anew"},
    {kNetworkRecoveryFailed, "the VPN block could not be read or removed",
     "as root run: nft delete table inet orv_vpn"},
};

constexpr std::string_view kOtherCode = "see DIAGNOSTICS in orvd(8)";

// The detail wins over the errno text; an error with neither gives an empty reason, which callers
// leave out.
std::string Reason(const Error& e) {
  if (!e.Detail().empty()) return e.Detail();
  if (e.Errno() != 0) return std::strerror(e.Errno());
  return "";
}

}  // namespace

std::string StateLine(const State& s) {
  return "orvd: state " + s.Name + ", health " + s.Health + ", error " + (s.Error.empty() ? "none" : s.Error);
}

// A usage error is already its own full text, so it gets no advice. For a listed code, errno EPERM
// with kAdministratorRequired and no detail gives "this command needs root (Operation not
// permitted): run it as root". An unlisted code gives the reason, if there is one, and then
// kOtherCode.
std::string FailureAdvice(const Error& e) {
  if (e.Code().starts_with("usage:")) return "";
  const std::string reason = Reason(e);
  for (const Advice& a : kAdvice) {
    if (a.code != e.Code()) continue;
    std::string line(a.failed);
    if (!reason.empty()) line += " (" + reason + ")";
    return line + ": " + std::string(a.check);
  }
  return reason.empty() ? std::string(kOtherCode) : reason + ": " + std::string(kOtherCode);
}

// The thread may enter loop() at once, so the mutex, condition variable and queue it uses must be
// declared before thread_ in the class.
JournalWriter::JournalWriter(int fd, size_t backlog) : fd_(fd), backlog_(backlog), thread_([this] { loop(); }) {}

JournalWriter::~JournalWriter() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Set under the same lock as closing_, so flushOver never sees closing_ without its deadline.
    flushEnd_ = std::chrono::steady_clock::now() + kJournalFlushLimit;
  }
  cv_.notify_one();
}

void JournalWriter::Post(std::string line) {
  {
    std::lock_guard lock(mu_);
    // A full queue keeps its older lines and drops the new one. With a backlog of 2, four posts
    // before the writer takes any leave two lines queued and dropped_ at 2.
    if (queue_.size() >= backlog_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void JournalWriter::loop() {
  // Signals are for the threads that handle them: the writer may start
  // before the daemon blocks SIGTERM and would otherwise end the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !queue_.empty() || dropped_ > 0; });
      if (!queue_.empty()) {
        line = std::move(queue_.front());
        queue_.pop_front();
      } else if (dropped_ > 0) {
        // Reached only once the queue is empty, so the notice follows the lines that were kept.
        line = "orvd: " + std::to_string(dropped_) + " journal lines were dropped";
        dropped_ = 0;
      } else {
        return;  // closing, and everything is written
      }
    }
    // A line that fails is not tried again; the loop goes on to the next unless the flush deadline
    // has passed.
    if (!writeAll(line + "\n") && flushOver()) return;
  }
}

// Takes mu_ itself, so callers must not hold it.
bool JournalWriter::flushOver() {
  std::lock_guard lock(mu_);
  return closing_ && std::chrono::steady_clock::now() >= flushEnd_;
}

// Returns false when the descriptor fails or the flush deadline passes while it has no room; part
// of the text may be written by then. Until the writer is closing, a full descriptor is waited for
// without limit.
bool JournalWriter::writeAll(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    // Short slices, so that the end of the flush limit is noticed.
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (flushOver()) return false;
      continue;
    }
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A write may take only part of the text: 10 of 25 bytes leaves 15 for the next round.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace orv::vpn
