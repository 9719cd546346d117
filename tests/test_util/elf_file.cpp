/*
 * Loads a 64-bit little-endian ELF file into memory and reports which shared libraries it needs
 * and which symbol versions it needs from each. `ElfImage` checks the magic, class and byte order,
 * then copies every section header. `readElfNeeds` takes `DT_NEEDED` names from each dynamic
 * section and version names, grouped per file, from each GNU verneed section.
 * `highestGlibcVersion` picks the numerically largest `GLIBC_` version from those results. Every
 * read goes through `at`, which throws `std::runtime_error` naming the file when the data is too
 * short.
 */
#include "tests/test_util/elf_file.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quorin::test {
namespace {

class ElfImage {
public:
    explicit ElfImage(const std::filesystem::path& file) : file_(file) {
        std::ifstream in(file, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
        const auto header = at<Elf64_Ehdr>(0);
        if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
            header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
            fail("not a 64-bit little-endian ELF file");
        }
        for (std::size_t i = 0; i < header.e_shnum; ++i) {
            // Each header sits at `e_shoff + i * e_shentsize`, so the step is the size the file
            // declares, not `sizeof(Elf64_Shdr)`.
            sections_.push_back(at<Elf64_Shdr>(header.e_shoff + i * header.e_shentsize));
        }
    }

    template <typename T>
    T at(std::size_t offset) const {
        // The `offset > size` test runs first, so `bytes_.size() - offset` can never wrap around.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
            fail("its tables are cut short");
        }
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    // The text at `offset` in the string table of section `link`.
    std::string text(std::uint32_t link, std::size_t offset) const {
        const Elf64_Shdr& strings = section(link);
        const std::size_t start = strings.sh_offset + offset;
        // `strnlen` is bounded by the bytes left in the file, so a name with no terminator stops
        // at the end of the data.
        if (offset >= strings.sh_size || start >= bytes_.size()) {
            fail("a name lies outside its string table");
        }
        const char* first = bytes_.data() + start;
        return std::string(first, ::strnlen(first, bytes_.size() - start));
    }

    const Elf64_Shdr& section(std::size_t index) const {
        if (index >= sections_.size()) {
            fail("a section index is out of range");
        }
        return sections_[index];
    }
    const std::vector<Elf64_Shdr>& sections() const { return sections_; }

    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error(file_.string() + ": " + why);
    }

private:
    std::filesystem::path file_;
    std::vector<char> bytes_;
    std::vector<Elf64_Shdr> sections_;
};

void readDynamic(const ElfImage& image, const Elf64_Shdr& dynamic, ElfNeeds& needs) {
    for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size;
         offset += sizeof(Elf64_Dyn)) {
        const auto entry = image.at<Elf64_Dyn>(dynamic.sh_offset + offset);
        // `DT_NULL` ends the table, even when `sh_size` would leave room for more entries.
        if (entry.d_tag == DT_NULL) {
            break;
        }
        if (entry.d_tag == DT_NEEDED) {
            needs.libraries.push_back(image.text(dynamic.sh_link, entry.d_un.d_val));
        }
    }
}

void readVersionsNeeded(const ElfImage& image, const Elf64_Shdr& section, ElfNeeds& needs) {
    std::size_t offset = section.sh_offset;
    // `sh_info` gives the number of Verneed records. Each `vn_next`, and each `vna_next` for the
    // aux entries, is an offset from the current record.
    for (std::size_t i = 0; i < section.sh_info; ++i) {
        const auto need = image.at<Elf64_Verneed>(offset);
        // `operator[]` merges records that name the same file into one set, and it creates the
        // entry even when `vn_cnt` is zero.
        std::set<std::string>& versions = needs.versions[image.text(section.sh_link, need.vn_file)];
        std::size_t auxOffset = offset + need.vn_aux;
        for (std::size_t j = 0; j < need.vn_cnt; ++j) {
            const auto aux = image.at<Elf64_Vernaux>(auxOffset);
            versions.insert(image.text(section.sh_link, aux.vna_name));
            auxOffset += aux.vna_next;
        }
        offset += need.vn_next;
    }
}

}  // namespace

ElfNeeds readElfNeeds(const std::filesystem::path& file) {
    const ElfImage image(file);
    ElfNeeds needs;
    for (const Elf64_Shdr& section : image.sections()) {
        if (section.sh_type == SHT_DYNAMIC) {
            readDynamic(image, section, needs);
        } else if (section.sh_type == SHT_GNU_verneed) {
            readVersionsNeeded(image, section, needs);
        }
    }
    return needs;
}

std::vector<int> highestGlibcVersion(const ElfNeeds& needs) {
    std::vector<int> highest;
    for (const auto& [library, versions] : needs.versions) {
        for (const std::string& version : versions) {
            if (!version.starts_with("GLIBC_") || version.size() < 7 ||
                !std::isdigit(static_cast<unsigned char>(version[6]))) {
                continue;  // GLIBC_PRIVATE and the like name no release
            }
            std::vector<int> numbers;
            std::istringstream parts(version.substr(6));
            for (std::string part; std::getline(parts, part, '.');) {
                numbers.push_back(std::stoi(part));
            }
            // Vectors compare element by element, so `GLIBC_2.34` as {2,34} beats `GLIBC_2.4` as
            // {2,4}. A shorter prefix counts as smaller, and the result stays empty if no `GLIBC_`
            // release is found.
            highest = std::max(highest, numbers);
        }
    }
    return highest;
}

}  // namespace quorin::test
