// Splitting a comma-separated NATS seed list into its URLs.
// Blanks around a URL are a common way of writing lists and never part of a URL.
#include "bridge/nats/SeedList.h"

namespace bridge::nats {

std::vector<std::string> splitSeedList(std::string_view urls) {
    constexpr std::string_view kBlanks = " \t";
    std::vector<std::string> seeds;
    while (!urls.empty()) {
        const std::size_t comma = urls.find(',');
        std::string_view seed = urls.substr(0, comma);
        urls = comma == std::string_view::npos ? std::string_view{} : urls.substr(comma + 1);
        const std::size_t first = seed.find_first_not_of(kBlanks);
        if (first == std::string_view::npos) {
            continue;
        }
        seed = seed.substr(first, seed.find_last_not_of(kBlanks) - first + 1);
        seeds.emplace_back(seed);
    }
    return seeds;
}

} // namespace bridge::nats
