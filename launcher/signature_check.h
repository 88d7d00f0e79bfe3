// What the launcher makes of the system's check of its own file's
// Authenticode signature (WinVerifyTrust). The signature's digest covers the
// whole file, the payload included, so a file damaged in transfer or changed
// after signing fails it before anything is staged. Whether the publisher's
// certificate is trusted, current or revoked is not the launcher's business:
// Windows shows the publisher when it asks for elevation, and a launcher on a
// machine without network must still start. Portable, so that it is tested
// natively.
#pragma once

#include <cstdint>

namespace Setup {

// Statuses of WinVerifyTrust that say the signed bytes are not the bytes
// that were signed, or that the signature itself is unreadable.
inline constexpr std::uint32_t TrustBadDigest = 0x80096010;    // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t TrustNoSignature = 0x800B0100;  // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t BadSignature = 0x80090006;      // NTE_BAD_SIGNATURE
inline constexpr std::uint32_t Asn1ErrorFirst = 0x80093100;    // CRYPT_E_ASN1_ERROR
inline constexpr std::uint32_t Asn1ErrorLast = 0x800931FF;

enum class TSignatureVerdict { Proceed, Damaged };

// Only called for a file that carries a certificate table at its end: a
// table that yields no signature is damaged too. Every other status (trusted,
// an unknown root, an expired or revoked certificate, a check the system
// cannot make) lets the launcher go on.
constexpr TSignatureVerdict JudgeSignature(std::uint32_t Status) {
  const bool damaged = Status == TrustBadDigest || Status == TrustNoSignature || Status == BadSignature ||
                       (Status >= Asn1ErrorFirst && Status <= Asn1ErrorLast);
  return damaged ? TSignatureVerdict::Damaged : TSignatureVerdict::Proceed;
}

}  // namespace Setup
