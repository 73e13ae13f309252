/*
 * Encrypts data with AES-256-GCM under one random key per account, kept as a file in the user data
 * folder. Sealing creates that key on first use, reads it back from disk, draws a new nonce and
 * writes a self-contained blob. Unsealing checks the magic, reads the key and hands out plaintext
 * only once the tag matches. No key is cached between calls: each call reads the file anew and
 * wipes its copy at the end, so losing or replacing the file makes earlier blobs unreadable.
 */
#include "platform/DataProtection.h"

#include "platform/SystemInfo.h"
#include "platform/linux/Posix.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovanelle::platform
{

namespace
{
// A sealed blob: magic, nonce, ciphertext, tag. The magic's 0x01 byte keeps a blob from ever reading as
// printable text, so the pairing store can tell it from an unsealed PEM key.
constexpr std::uint8_t magic[4] = {'B', 'V', 'S', 0x01};
// Together with the 4-byte magic, nonce and tag add 32 bytes, so 100 bytes of plaintext seal to
// 132. Changing these sizes breaks existing blobs and key files.
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::size_t keySize = 32;
constexpr char keyFileName[] = "/sealing-key";

using MasterKey = std::array<std::uint8_t, keySize>;

struct CipherFree
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Wipes the master key when it goes out of scope.
struct KeyHolder
{
    MasterKey key{};
    ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Missing is kept apart from unreadable because seal may create a key only when there is none; an
// unreadable file makes it fail instead.
enum class KeyState
{
    ok,
    missing,
    unreadable
};

// Accepts only a file of exactly keySize bytes. A failed read can leave part of the key in `key`,
// which the caller's KeyHolder wipes.
KeyState readKey(const std::string& path, MasterKey& key)
{
    // O_NOFOLLOW makes the open fail when the key file's name is a symbolic link.
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? KeyState::missing : KeyState::unreadable;
    std::size_t have = 0;
    std::uint8_t extra = 0;
    bool ok = true;
    while (have < key.size())
    {
        const ssize_t got = ::read(fd, key.data() + have, key.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means that the file ended before 32 bytes were read.
        if (got <= 0)
        {
            ok = false;
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    // One more read must find the end of the file, so a file of 33 bytes is unreadable rather than
    // cut to 32.
    ssize_t more = 0;
    do
        more = ok ? ::read(fd, &extra, 1) : 0;
    while (more < 0 && errno == EINTR);
    ::close(fd);
    return ok && more == 0 ? KeyState::ok : KeyState::unreadable;
}

// Makes the account's key once. Two processes racing here both end with the key that reached the disk
// first: each writes a private file and links it into place, and link never replaces an existing file.
bool createKey(const std::string& folder, const std::string& path)
{
    // The private file sits beside the final path because link works only within one file system.
    std::string pattern = path + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return false;
    KeyHolder fresh;
    bool ok = ::fchmod(fd, 0600) == 0 &&
              RAND_bytes(fresh.key.data(), static_cast<int>(fresh.key.size())) == 1 &&
              ::write(fd, fresh.key.data(), fresh.key.size()) == static_cast<ssize_t>(fresh.key.size()) &&
              ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    // EEXIST means that another process linked its key first. That counts as success, and the key
    // made here goes with the private file.
    if (ok && ::link(pattern.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    ::unlink(pattern.c_str());
    if (ok)
    {
        // The fsync above covered the file's content; the new name is an entry in the folder,
        // which needs a sync of its own.
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0)
        {
            ok = ::fsync(folderFd) == 0;
            ::close(folderFd);
        }
    }
    return ok;
}

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

// The key file's path, with the user data folder that holds it in `folder`; empty, with the error text
// set, when that folder cannot be found.
std::string keyFilePath(std::string& folder, std::string* error)
{
    folder = userDataFolder();
    if (folder.empty())
    {
        setError(error, "cannot find the user data folder");
        return {};
    }
    return folder + keyFileName;
}

class UserDataProtection final : public DataProtection
{
public:
    bool seal(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& sealed,
              std::string* error) override
    {
        std::string folder;
        const std::string path = keyFilePath(folder, error);
        if (path.empty())
            return false;
        KeyHolder holder;
        KeyState state = readKey(path, holder.key);
        if (state == KeyState::missing)
        {
            if (!createKey(folder, path))
            {
                setError(error, "cannot write " + path);
                return false;
            }
            // Read back rather than taken from createKey: when another process won the race, the
            // file holds that process's key.
            state = readKey(path, holder.key);
        }
        if (state != KeyState::ok)
        {
            setError(error, "cannot read " + path);
            return false;
        }

        // Sized in full before the pointers below are taken, since a later resize could leave them
        // dangling.
        sealed.assign(sizeof(magic) + nonceSize + plain.size() + tagSize, 0);
        std::memcpy(sealed.data(), magic, sizeof(magic));
        std::uint8_t* nonce = sealed.data() + sizeof(magic);
        std::uint8_t* body = nonce + nonceSize;
        std::uint8_t* tag = body + plain.size();
        // GCM loses its protection when a nonce repeats under the same key, so each blob draws its
        // own.
        if (RAND_bytes(nonce, nonceSize) != 1)
        {
            setError(error, "cannot seal");
            return false;
        }
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
        int length = 0;
        // The update with a null output feeds in the magic as additional authenticated data: the
        // tag covers it, but it is not encrypted. The tag can be fetched only after the final
        // step, which writes no ciphertext of its own in GCM.
        const bool ok =
            context &&
            EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, holder.key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(context.get(), nullptr, &length, magic, sizeof(magic)) == 1 &&
            (plain.empty() || EVP_EncryptUpdate(context.get(), body, &length, plain.data(),
                                                static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(context.get(), tag, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagSize, tag) == 1;
        if (!ok)
        {
            sealed.clear();
            setError(error, "cannot seal");
        }
        return ok;
    }

    Unsealed unseal(const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& plain,
                    std::string* error) override
    {
        plain.clear();
        // The smallest blob is 32 bytes, that of an empty plaintext. This check also keeps the
        // bodySize subtraction below from wrapping around.
        if (sealed.size() < sizeof(magic) + nonceSize + tagSize ||
            std::memcmp(sealed.data(), magic, sizeof(magic)) != 0)
            return Unsealed::notSealed;
        std::string folder;
        const std::string path = keyFilePath(folder, error);
        if (path.empty())
            return Unsealed::unavailable;
        KeyHolder holder;
        switch (readKey(path, holder.key))
        {
            case KeyState::ok:
                break;
            case KeyState::missing: // this account never sealed anything: the blob is another's
                return Unsealed::notSealed;
            case KeyState::unreadable:
                setError(error, "cannot read " + path);
                return Unsealed::unavailable;
        }

        const std::uint8_t* nonce = sealed.data() + sizeof(magic);
        const std::uint8_t* body = nonce + nonceSize;
        const std::size_t bodySize = sealed.size() - sizeof(magic) - nonceSize - tagSize;
        // Copied because the control call takes a non-const pointer and the blob is const.
        std::vector<std::uint8_t> tag(body + bodySize, body + bodySize + tagSize);
        plain.assign(bodySize, 0);
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
        int length = 0;
        // The updates write plaintext before it is authenticated; the final step compares the tag,
        // which must be set by then. The magic has to be fed in just as seal does, or the tag
        // cannot match.
        const bool ok =
            context &&
            EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, holder.key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(context.get(), nullptr, &length, magic, sizeof(magic)) == 1 &&
            (bodySize == 0 || EVP_DecryptUpdate(context.get(), plain.data(), &length, body,
                                                static_cast<int>(bodySize)) == 1) &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(context.get(), plain.data() + plain.size(), &length) == 1;
        if (!ok)
        {
            // Wiped first, because clear alone would leave the unauthenticated bytes in the
            // vector's buffer.
            OPENSSL_cleanse(plain.data(), plain.size());
            plain.clear();
            return Unsealed::notSealed;
        }
        return Unsealed::ok;
    }
};
} // namespace

std::unique_ptr<DataProtection> makeUserDataProtection()
{
    return std::make_unique<UserDataProtection>();
}

} // namespace brovanelle::platform
