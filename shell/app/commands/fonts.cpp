/*
 * Lists, stores or removes font records in a key-value file under the data directory. One request
 * opens the store and does its checks, change and save inside a single withEntries callback, so
 * the limits are tested against the same entries that are then written.
 */
#include "shell/app/commands/fonts.hpp"

#include <boost/json/array.hpp>

#include "shell/app/core/key_value_store.hpp"

namespace zembu::shell {

platform::IpcResult importedFonts(const std::filesystem::path& dataDir, const std::optional<std::string>& id,
                                  const std::optional<std::string>& value) {
    auto opened = KeyValueStore::open(dataDir / fontsFileName);
    if (auto* failure = std::get_if<std::string>(&opened)) return *failure;
    auto& store = *std::get<std::shared_ptr<KeyValueStore>>(opened);

    return store.withEntries([&](KeyValueStore::Entries& entries) -> platform::IpcResult {
        // Without an id, the value argument is ignored and nothing is saved.
        if (!id) {
            boost::json::array fonts;
            fonts.reserve(entries.size());
            // Anything but a string was not written here; it stays in the
            // file but is not a font record.
            for (const auto& entry : entries.all())
                if (entry.value().is_string()) fonts.push_back(entry.value());
            return boost::json::value(std::move(fonts));
        }
        if (id->size() < fontIdPrefix.size() || id->size() > maxFontIdBytes || !id->starts_with(fontIdPrefix))
            return std::string("Invalid font ID");
        if (value) {
            if (value->size() > maxFontValueBytes) return std::string("Font storage limit reached");
            // Replacing a known id is allowed at the limit: with 50 entries, a new id is refused
            // but an existing one can still change. Non-string entries count too.
            if (!entries.contains(*id) && entries.size() >= maxFonts) return std::string("Font storage limit reached");
            entries.set(*id, *value);
        } else {
            entries.erase(*id);
        }
        // Success is answered only after the save, so a failed write reaches the page as an error.
        if (auto failure = entries.save()) return *failure;
        return boost::json::value(boost::json::array());
    });
}

}  // namespace zembu::shell
