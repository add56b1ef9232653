// Mutation fuzz of the table-map reader, for the stress run (built with the sanitizers):
//   world_map_fuzz <seconds> <seed map>...
// Feeds mutated copies of the seed maps to WorldMap::parseFtmap and the queries for a
// time-bounded run. A refused map (an exception) is fine; a sanitizer report ends the run
// with a non-zero status, which the stress run counts as a failure.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "norl-map/WorldMap.hpp"

namespace {

const char* const kTokens[] = {"1e308", "-1e308", "1e-320", "nan", ".nan", "-.inf", "inf", "-1", "0",
                               "4294967296", "-9223372036854775809", "null", "[]", "{}", "\"\"", "true",
                               "[[[[[[[[", "]]]]", "\"lines\"", "\"walls\"", "\"width\"", "\"height\"", ",", ":"};

std::string mutate(std::string text, std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 4);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const std::size_t at = rng() % text.size();
        switch (kind(rng)) {
            case 0: text[at] = static_cast<char>(rng() % 256); break;
            case 1: text.erase(at, 1 + rng() % 16); break;
            case 2: text.insert(at, kTokens[rng() % std::size(kTokens)]); break;
            case 3: text.insert(at, text.substr(rng() % text.size(), rng() % 64)); break;
            default: text.resize(at); break;
        }
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: world_map_fuzz <seconds> <seed map>...\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    std::vector<std::string> seeds;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i]);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::mt19937 rng(std::random_device{}());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long tried = 0;
    long refused = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = mutate(seeds[rng() % seeds.size()], rng);
        ++tried;
        try {
            norl::map::WorldMap map;
            map.parseFtmap(text);
            (void)map.lines();
            (void)map.walls();
            (void)map.isOnLine(10.0F, 10.0F);
        } catch (const std::exception&) {
            ++refused;
        }
    }
    std::printf("%ld %ld\n", tried, refused);
    return 0;
}
