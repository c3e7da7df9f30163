/*
 * Seals plaintext into length-prefixed ChaCha20-Poly1305 frames and opens received ones, with a
 * key and counter for each direction held in the channel. A frame's nonce comes from its counter,
 * so frames must be opened in the order they were sealed.
 */
#include "hap/server/HAPSecureFrame.h"

#include <cstring>

#include "hap/crypto/HAPCrypto.h"

namespace hap {

SecureChannel::SecureChannel(const SecureChannel& other) { *this = other; }

// The streams are left out because both frame functions call SetKey before using them. Both
// channels now hold the same key and counter, so only one may go on encrypting: a repeated nonce
// breaks the cipher.
SecureChannel& SecureChannel::operator=(const SecureChannel& other) {
    if (this == &other) return *this;
    std::memcpy(decryptKey, other.decryptKey, sizeof decryptKey);
    std::memcpy(encryptKey, other.encryptKey, sizeof encryptKey);
    decryptCounter = other.decryptCounter;
    encryptCounter = other.encryptCounter;
    return *this;
}

SecureChannel::~SecureChannel() {
    HAPWipe(decryptKey, sizeof decryptKey);
    HAPWipe(encryptKey, sizeof encryptKey);
}

bool SecureFrameEncrypt(SecureChannel* channel, const void* plaintext, size_t numBytes, std::string* out) {
    const uint8_t* p = static_cast<const uint8_t*>(plaintext);
    // Rounds up, so 1025 bytes need 2 frames. Empty input still makes one frame of 18 bytes, which
    // is why the loop below tests at its end.
    size_t frames = numBytes ? (numBytes + kSecureFrameMaxPlaintext - 1) / kSecureFrameMaxPlaintext : 1;
    out->reserve(out->size() + numBytes + frames * 18);
    if (!channel->encryptStream.SetKey(channel->encryptKey)) return false;
    do {
        size_t n = numBytes > kSecureFrameMaxPlaintext ? kSecureFrameMaxPlaintext : numBytes;
        uint8_t aad[2] = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
        uint8_t nonce[12], tag[16], cipher[kSecureFrameMaxPlaintext];
        // The counter moves on even if Seal fails, so a nonce is not used twice.
        HAPChaCha20Poly1305NonceFromCounter(nonce, channel->encryptCounter++);
        if (!channel->encryptStream.Seal(nonce, aad, 2, p, n, cipher, tag)) return false;
        out->append(reinterpret_cast<const char*>(aad), 2);
        out->append(reinterpret_cast<const char*>(cipher), n);
        out->append(reinterpret_cast<const char*>(tag), 16);
        p += n;
        numBytes -= n;
    } while (numBytes > 0);
    return true;
}

SecureFrameResult SecureFrameDecrypt(SecureChannel* channel, std::string* in, std::string* plaintext) {
    size_t pos = 0;
    SecureFrameResult result = SecureFrameResult::Ok;
    if (!channel->decryptStream.SetKey(channel->decryptKey)) return SecureFrameResult::Invalid;
    while (in->size() - pos >= 2) {
        const uint8_t* frame = reinterpret_cast<const uint8_t*>(in->data()) + pos;
        size_t n = frame[0] | static_cast<size_t>(frame[1]) << 8;
        // The length is not yet authenticated here, and this check keeps n within the plain
        // buffer.
        if (n > kSecureFrameMaxPlaintext) {
            result = SecureFrameResult::Invalid;
            break;
        }
        // A length of 100 needs 118 bytes in all; with fewer, the frame waits for more input.
        if (in->size() - pos < 2 + n + 16) break;
        uint8_t nonce[12], plain[kSecureFrameMaxPlaintext];
        HAPChaCha20Poly1305NonceFromCounter(nonce, channel->decryptCounter);
        if (!channel->decryptStream.Open(nonce, frame, 2, frame + 2, n, frame + 2 + n, plain)) {
            result = SecureFrameResult::Invalid;
            break;
        }
        // Advances only after the tag has verified, keeping step with the sender's counter.
        channel->decryptCounter++;
        plaintext->append(reinterpret_cast<const char*>(plain), n);
        HAPWipe(plain, n);
        pos += 2 + n + 16;
    }
    // Opened frames are removed in one go. After Invalid, the plaintext of earlier good frames is
    // kept and the bad frame stays at the front of in.
    in->erase(0, pos);
    return result;
}

}  // namespace hap
