// Feeds arbitrary bytes to the pairing store's reader, with a stand-in protection so that no file is
// touched: blobs starting with "S" unseal to the rest of their bytes, "U" is unavailable, others are not
// sealed. A file that reads is written again and must read back to the same contents.
#include "engine/store/PairingStoreFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
class FakeProtection final : public brovanelle::platform::DataProtection
{
public:
    bool seal(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& sealed,
              std::string*) override
    {
        sealed.assign(1, 'S');
        sealed.insert(sealed.end(), plain.begin(), plain.end());
        return true;
    }
    Unsealed unseal(const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& plain,
                    std::string* error) override
    {
        plain.clear();
        if (sealed.empty())
            return Unsealed::notSealed;
        if (sealed[0] == 'U')
        {
            if (error != nullptr)
                *error = "unavailable";
            return Unsealed::unavailable;
        }
        if (sealed[0] != 'S')
            return Unsealed::notSealed;
        plain.assign(sealed.begin() + 1, sealed.end());
        return Unsealed::ok;
    }
};

bool same(const brovanelle::StoreContents& a, const brovanelle::StoreContents& b)
{
    if (a.serverId != b.serverId || a.keyPem != b.keyPem || a.certPem != b.certPem ||
        a.devices.size() != b.devices.size())
        return false;
    for (std::size_t i = 0; i < a.devices.size(); ++i)
        if (a.devices[i].id != b.devices[i].id || a.devices[i].key != b.devices[i].key ||
            a.devices[i].name != b.devices[i].name || a.devices[i].pairedAt != b.devices[i].pairedAt)
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FakeProtection protection;
    brovanelle::StoreContents contents;
    std::string error;
    if (!brovanelle::parseStoreText(std::string(reinterpret_cast<const char*>(data), size), protection,
                                    contents, &error))
        return 0;
    // A key text is saved sealed and read back as it was only when it is not empty.
    std::string text;
    if (!brovanelle::formatStoreText(contents, protection, text, &error))
        std::abort();
    brovanelle::StoreContents again;
    if (!brovanelle::parseStoreText(text, protection, again, &error) || !same(contents, again))
        std::abort();
    return 0;
}
