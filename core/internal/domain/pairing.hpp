#pragma once
// Records of the domain's display pairing.
//
// A screen asks for a pairing code and shows it; an administrator claims the
// code for a zone slot; the screen, polling with its secret token, learns
// that it is paired and collects its display key once.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "timeutil/timeutil.hpp"

namespace velora::domain {

// Digits 2 to 9 and the capital letters without I, L and O.
inline constexpr std::string_view pairingCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr int pairingCodeLength = 6;
// How long a code can be claimed after it was made.
inline constexpr std::chrono::seconds pairingLifetime{900};
// How long a code that expired unclaimed is kept (its device's polls answer
// "expired" meanwhile) before it is removed; claimed ones are kept.
inline constexpr std::chrono::hours kUnclaimedPairingKept{24};

// Bounds of the trimmed name and MAC address a pairing start stores (in
// characters); the starts are public and their rows are kept.
inline constexpr std::size_t longestPairingDeviceName = 200;
inline constexpr std::size_t longestPairingMac = 64;
// Throws ValidationError when the trimmed name or MAC is beyond its bound.
void checkPairingStart(std::string_view name, std::string_view mac);

// Six characters of pairingCodeAlphabet from 6 random bytes (each byte
// modulo 31). A failing random source throws std::runtime_error.
std::string randomCode();
// SHA-256 of the token's text as 64 lowercase hex digits.
std::string hashToken(std::string_view token);

// The answer of StartPairing.
struct PairingStart {
  std::string Code;
  std::string Token;  // plain token; only its hash is stored
  timeutil::Instant ExpiresAt;
};

// The answer of PollPairing.
struct PairingPoll {
  std::string Status;     // "waiting", "expired" or "paired"
  std::string DisplayID;  // when paired
  std::string Key;        // the display key, only on the collecting poll
  bool IsKiosk = false;   // when paired
};

}  // namespace velora::domain
