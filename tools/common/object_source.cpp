/*
 * Judges whether two path texts name the same input by bringing both to one normal form and
 * comparing the strings, so neither file has to exist.
 */
#include "object_source.h"

#include <filesystem>
#include <system_error>

namespace vaskel_tool {

std::string normal_path(const std::string &path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return std::filesystem::path(path).lexically_normal().string();
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : canonical).string();
}

std::string line_1_path(const std::string &directory, const std::string &line_1)
{
    const std::filesystem::path path = line_1;
    if (path.is_absolute()) return normal_path(line_1);
    return normal_path((std::filesystem::path(directory).parent_path() / path).string());
}

bool same_input(const std::string &source, const std::string &line_1, const std::string &directory,
                const std::string &argument)
{
    const std::string given = normal_path(argument);
    if (!source.empty() && normal_path(source) == given) return true;
    if (!line_1.empty() && line_1_path(directory, line_1) == given) return true;
    return source.empty() && line_1 == argument;
}

}  // namespace vaskel_tool
