// Runs a fuzz target once over given files and folders of inputs, without libFuzzer: the builds
// that do not fuzz (release, asan, tsan) replay the seed corpus and every regression input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Collects input files from the arguments, sorts them by path and hands the bytes of each to the
// linked fuzz target in this one process. The initializer is a weak symbol, so it is null when the
// target has none; otherwise it runs first and may change the arguments. Exit codes are 0 after a
// replay, 1 when no file was found and 2 for a bad path.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv) __attribute__ ((weak));

int main (int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize (&argc, &argv);

    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i)
    {
        const fs::path path (argv[i]);
        if (fs::is_directory (path))
        {
            // Not recursive: files in subfolders are passed over, and so are names that start with
            // a dot.
            for (const auto& entry : fs::directory_iterator (path))
                if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                    files.push_back (entry.path());
        }
        else if (fs::is_regular_file (path))
        {
            files.push_back (path);
        }
        else
        {
            std::fprintf (stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort (files.begin(), files.end());

    for (const auto& file : files)
    {
        std::ifstream stream (file, std::ios::binary);
        const std::vector<char> bytes ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());
        // Printed before the call, so that after a crash the last name on stderr is the input that
        // caused it.
        std::fprintf (stderr, "%s (%zu bytes)\n", file.c_str(), bytes.size());
        LLVMFuzzerTestOneInput (reinterpret_cast<const std::uint8_t*> (bytes.data()), bytes.size());
    }
    std::printf ("%zu inputs replayed\n", files.size());
    return files.empty() ? 1 : 0;
}
