/*
 * Turns file entries into the listing body text through a JsonWriter: one object holding the array
 * "fileset", with one object per entry in the order given.
 */
#include "service/listing_json.h"

#include "service/json_text.h"

namespace quorin::service {

std::string listingJson(const std::vector<FileEntry>& entries) {
    JsonWriter json;
    json.beginObject().key("fileset").beginArray();
    for (const FileEntry& entry : entries) {
        json.beginObject()
            .member("name", entry.name)
            .member("url", entry.url)
            .member("length", entry.length)
            .member("md5", entry.md5);
        // An empty sha256 leaves the key out of the entry instead of listing it empty.
        if (!entry.sha256.empty()) {
            json.member("sha256", entry.sha256);
        }
        json.endObject();
    }
    json.endArray().endObject();
    return json.text();
}

}  // namespace quorin::service
