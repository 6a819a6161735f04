/*
 * Parses descriptions of failures to inject and keeps the list of those in force. A query text
 * goes through ParseQuery into decoded parameters, and ParseFault turns these into a Fault,
 * refusing combinations that the target cannot act out. The names from ModeName and TargetName
 * serve both for parsing and for the log. Faults holds the accepted ones in the order they were
 * added, and Take uses them up request by request under a mutex.
 */
#include "tools/simulator/faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kelvo::simulator {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b+c" into "a b c". A "%" without two hex digits after it, as in "5%" or "%zz", is
// copied as it stands instead of being an error.
std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      // For "%41" this gives 4 * 16 + 1 = 65, the letter A. The loop's own step skips the "%", the
      // line below the two digits.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The pointer leads into `params` and is valid only as long as that is. Of a repeated parameter
// just one value is used.
const std::string* Param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view ModeName(FaultMode mode) {
  switch (mode) {
    case FaultMode::kUnauthorized:
      return "401";
    case FaultMode::kTooManyRequests:
      return "429";
    case FaultMode::kServerError:
      return "500";
    case FaultMode::kHang:
      return "hang";
    case FaultMode::kDisconnect:
      return "disconnect";
    case FaultMode::kMalformed:
      return "badjson";
    case FaultMode::kHuge:
      return "huge";
  }
  return "?";
}

std::string_view TargetName(FaultTarget target) {
  switch (target) {
    case FaultTarget::kApi:
      return "api";
    case FaultTarget::kProxy:
      return "proxy";
    case FaultTarget::kBus:
      return "bus";
  }
  return "?";
}

Params ParseQuery(std::string_view query) {
  Params out;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped separator stays in its value: "device=a%26b"
    // gives the single value "a&b". Only the first "=" divides a pair, so "a=b=c" has the value
    // "b=c". Empty pairs are skipped.
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace(Decode(pair), "");
    } else {
      out.emplace(Decode(pair.substr(0, eq)), Decode(pair.substr(eq + 1)));
    }
  }
  return out;
}

Result<Fault> ParseFault(const Params& params) {
  Fault fault;
  const std::string* mode = Param(params, "mode");
  if (mode == nullptr)
    return Fail("mode is missing (401, 429, 500, hang, disconnect, badjson or huge)");
  bool found = false;
  // A new FaultMode has to be added to this list as well as to ModeName, or its name is refused
  // here.
  for (FaultMode m :
       {FaultMode::kUnauthorized, FaultMode::kTooManyRequests, FaultMode::kServerError,
        FaultMode::kHang, FaultMode::kDisconnect, FaultMode::kMalformed, FaultMode::kHuge}) {
    if (*mode == ModeName(m)) {
      fault.mode = m;
      found = true;
    }
  }
  if (!found) {
    return Fail(
        Errorf("mode \"{}\" is not one of 401, 429, 500, hang, disconnect, badjson, huge", *mode));
  }
  if (const std::string* target = Param(params, "target")) {
    found = false;
    for (FaultTarget t : {FaultTarget::kApi, FaultTarget::kProxy, FaultTarget::kBus}) {
      if (*target == TargetName(t)) {
        fault.target = t;
        found = true;
      }
    }
    if (!found) return Fail(Errorf("target \"{}\" is not one of api, proxy, bus", *target));
  }
  if (const std::string* device = Param(params, "device")) fault.device = *device;
  if (const std::string* count = Param(params, "count")) {
    int n = 0;
    auto [end, ec] = std::from_chars(count->data(), count->data() + count->size(), n);
    // The whole text must be used up: "3x", an empty text and a number too large for int all fail.
    // Refusing anything below 1 keeps -1 reserved for a fault without a count.
    if (ec != std::errc() || end != count->data() + count->size() || n < 1) {
      return Fail(Errorf("count \"{}\" is not a whole number from 1", *count));
    }
    fault.remaining = n;
  }
  // The combinations are checked once mode and target are both known, including a target left at
  // its default.
  if (fault.mode == FaultMode::kDisconnect && fault.target != FaultTarget::kApi) {
    return Fail("disconnect applies to heaters (target api) only");
  }
  if ((fault.mode == FaultMode::kMalformed || fault.mode == FaultMode::kHuge) &&
      fault.target == FaultTarget::kBus) {
    return Fail("badjson and huge apply to https targets only");
  }
  // Of the modes not refused above, this leaves 401 and 429 to turn down for the bus.
  if (fault.target == FaultTarget::kBus && fault.mode != FaultMode::kHang &&
      fault.mode != FaultMode::kServerError) {
    return Fail("the bus fails with hang (no answer) or 500 (an error report) only");
  }
  if (fault.target != FaultTarget::kApi && !fault.device.empty()) {
    return Fail("device applies to the api target only");
  }
  return fault;
}

Result<Fault> ParseFaultQuery(std::string_view query) { return ParseFault(ParseQuery(query)); }

std::string Describe(const Fault& fault) {
  return fmt::format("{} on {}{}, {}", ModeName(fault.mode), TargetName(fault.target),
                     fault.device.empty() ? "" : " for " + fault.device,
                     fault.remaining < 0 ? std::string("until /sim/ok")
                                         : fmt::format("{} request(s)", fault.remaining));
}

void Faults::Add(Fault fault) {
  std::lock_guard lock(mu_);
  // Appending keeps the list in order of age, which is how Take finds the oldest match.
  faults_.push_back(std::move(fault));
}

std::optional<FaultMode> Faults::Take(FaultTarget target, std::string_view device) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // A disconnect describes the state of a heater, not the answer to a request, so no request may
    // match it or use it up.
    if (it->target != target || it->mode == FaultMode::kDisconnect) continue;
    // A fault without a device fits every request to its target, while one with a device does not
    // fit a request that names none.
    if (!it->device.empty() && it->device != device) continue;
    FaultMode mode = it->mode;
    // A count of 2 serves two requests and is erased with the second; -1 is never counted down.
    // The erase invalidates `it`, so the mode was copied before and the loop is left at once.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return mode;
  }
  return std::nullopt;
}

void Faults::Clear(std::string_view device) {
  std::lock_guard lock(mu_);
  if (device.empty()) {
    faults_.clear();
  } else {
    // Faults that apply to every device have an empty name and stay in force here; only an empty
    // argument removes them.
    std::erase_if(faults_, [&](const Fault& f) { return f.device == device; });
  }
}

std::vector<Fault> Faults::List() const {
  // The copy is made under the lock, so the caller can walk it while other threads add or take
  // faults.
  std::lock_guard lock(mu_);
  return faults_;
}

}  // namespace kelvo::simulator
