// What the decoder's suites share: a scratch directory in which both tools
// run, the names of an object's pieces, and ways to damage them. The suites
// are split by behaviour (test_decoder*.cpp) and form one executable.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crc32c.h"
#include "support.h"
#include "tool_runner.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VASKEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VASKEL_SANITIZED 1
#endif
#endif

namespace vaskel_test {

namespace fs = std::filesystem;

// A scratch directory, removed at the end, in which the tools run.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaskel_decoder_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    ToolResult encode(const std::vector<std::string> &args)
    {
        return run_tool(VASKEL_ENCODER_PATH, args, dir.string());
    }
    ToolResult decode(const std::vector<std::string> &args)
    {
        return run_tool(VASKEL_DECODER_PATH, args, dir.string());
    }
    // With variables added to the environment, e.g. VASKEL_SEGMENT_BYTES.
    ToolResult decode_with(const std::vector<std::string> &environment, const std::vector<std::string> &args)
    {
        std::vector<std::string> all = environment;
        all.push_back(VASKEL_DECODER_PATH);
        all.insert(all.end(), args.begin(), args.end());
        return run_tool("/usr/bin/env", all, dir.string());
    }

    // Writes `bytes` random bytes to `name` (directories made) and encodes it.
    std::string encoded_input(const std::string &name, size_t bytes, const std::vector<std::string> &params)
    {
        std::mt19937 rng(static_cast<unsigned>(bytes));
        std::vector<char> data = random_bytes(bytes, rng);
        fs::create_directories((dir / name).parent_path());
        put(dir / name, std::string(data.begin(), data.end()));
        std::vector<std::string> args{name};
        args.insert(args.end(), params.begin(), params.end());
        const ToolResult r = encode(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return std::string(data.begin(), data.end());
    }

    // Every file of the Coding directory with its bytes, but the objects'
    // lock files, which stay once made, and the work directory of the runs'
    // temporaries.
    std::map<std::string, std::string> coding() const
    {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::directory_iterator(dir / "Coding"))
            if (entry.path().extension() != ".lock" && !entry.is_directory())
                files[entry.path().filename().string()] = slurp(entry.path());
        return files;
    }

    void restore(const std::map<std::string, std::string> &files)
    {
        fs::remove_all(dir / "Coding");
        fs::create_directory(dir / "Coding");
        for (const auto &[name, bytes] : files) put(dir / "Coding" / name, bytes);
    }

    fs::path dir;
};

// The device files of a k-piece object named clip.raw, by device id.
inline std::vector<std::string> piece_names(const std::string &base, const std::string &ext, int k, int m)
{
    const int width = static_cast<int>(std::to_string(k).size());
    std::vector<std::string> names;
    auto numbered = [&](char kind, int i) {
        std::string digits = std::to_string(i);
        if (int(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
        return base + "_" + kind + digits + ext;
    };
    for (int i = 1; i <= k; ++i) names.push_back(numbered('k', i));
    for (int i = 1; i <= m; ++i) names.push_back(numbered('m', i));
    return names;
}

inline mode_t file_mode(const fs::path &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

using DecoderRun = Scratch;

// A refused run leaves the Coding directory exactly as it was.
class DecoderRefusal : public Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        input = encoded_input("clip.raw", 30000, {"4", "2", "4", "8"});
        original = coding();
    }

    void expect_refused(const std::vector<std::string> &args, const std::string &message)
    {
        const std::map<std::string, std::string> before = coding();
        const ToolResult r = decode(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_TRUE(coding() == before) << "the Coding directory changed";
    }

    std::string input;
    std::map<std::string, std::string> original;
};

constexpr int64_t kBlock = 1 << 20;  // the checksum file's block

inline void flip_byte(const fs::path &path, int64_t offset)
{
    ASSERT_LT(offset, int64_t(fs::file_size(path))) << path;
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(offset);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    file.seekp(offset);
    file.write(&byte, 1);
}

inline void overwrite(const fs::path &path, int64_t offset, int64_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    const std::vector<char> noise = random_bytes(size_t(size), rng);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file.write(noise.data(), std::streamsize(noise.size()));
}

// A line of a checksum file as its writer seals it.
inline std::string sealed_line(int n, const std::string &body)
{
    const std::string line = std::to_string(n) + " " + body;
    char crc[16];
    std::snprintf(crc, sizeof crc, " %08x\n", vaskel_tool::crc32c(line.data(), int64_t(line.size())));
    return line + crc;
}

// `text` with both copies of line n replaced.
inline std::string with_sealed_line(std::string text, int n, const std::string &body)
{
    const std::string start = "\n" + std::to_string(n) + " ", line = sealed_line(n, body);
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + line.size()))
        text.replace(at + 1, text.find('\n', at + 1) - at, line);
    return text;
}

}  // namespace vaskel_test
