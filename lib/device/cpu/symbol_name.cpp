/*
 * Turns a code address into a readable function name by finding the loaded ELF object that covers
 * it, mapping that object's file read-only and searching the symbol table there. The address is
 * made relative to the object's load bias first, because symbol values in the file take no account
 * of where it was loaded. When the object, its file or a matching symbol can't be found, the
 * caller gets the address as text instead of an error.
 */
#include "symbol_name.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vaskel {
namespace cpu_runtime {

namespace {

struct Object {
    uintptr_t address;
    std::string path;  // of the loaded object that holds the address
    // Load address minus link address, so subtracting it from a runtime address gives a value
    // comparable with st_value.
    uintptr_t bias = 0;
    bool found = false;
};

// Callback for dl_iterate_phdr: a nonzero return ends the walk, zero moves on to the next object.
// With bias 0x7000, p_vaddr 0x1000 and p_memsz 0x500, it matches 0x8000 to 0x84ff.
int find_object(dl_phdr_info *info, size_t, void *data)
{
    Object &o = *static_cast<Object *>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && o.address >= start && o.address < start + ph.p_memsz) {
            // The main program has no name here; its file is /proc/self/exe.
            o.path = info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
            o.bias = info->dlpi_addr;
            o.found = true;
            return 1;
        }
    }
    return 0;
}

// The symbol of the file's .symtab whose function covers `offset`.
std::string symbol_covering(const char *bytes, size_t size, uintptr_t offset)
{
    if (size < sizeof(ElfW(Ehdr)) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return "";
    const auto &eh = *reinterpret_cast<const ElfW(Ehdr) *>(bytes);
    if (eh.e_shoff == 0 || eh.e_shoff + size_t(eh.e_shnum) * sizeof(ElfW(Shdr)) > size) return "";
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(bytes + eh.e_shoff);
    for (int s = 0; s < eh.e_shnum; ++s) {
        const ElfW(Shdr) &symtab = sections[s];
        // sh_link of a symbol table is the section index of its string table. A stripped file has
        // no SHT_SYMTAB section and ends in the empty result.
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh.e_shnum) continue;
        const ElfW(Shdr) &strtab = sections[symtab.sh_link];
        if (symtab.sh_offset + symtab.sh_size > size || strtab.sh_offset + strtab.sh_size > size) return "";
        const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(bytes + symtab.sh_offset);
        for (size_t i = 0; i < symtab.sh_size / sizeof(ElfW(Sym)); ++i) {
            const ElfW(Sym) &sym = symbols[i];
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strtab.sh_size) continue;
            // A symbol of size 0 counts as one byte long, so it matches at its exact start.
            if (offset >= sym.st_value && offset < sym.st_value + std::max<ElfW(Xword)>(sym.st_size, 1))
                return std::string(bytes + strtab.sh_offset + sym.st_name);
        }
    }
    return "";
}

std::string demangled(const std::string &name)
{
    int status = 0;
    char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // Names that aren't mangled, such as those of C functions, fail here and are returned
    // unchanged.
    if (status != 0 || plain == nullptr) return name;
    std::string result(plain);
    std::free(plain);
    return result;
}

}  // namespace

std::string function_name(const void *address)
{
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "at %p", address);
    Object o;
    o.address = reinterpret_cast<uintptr_t>(address);
    dl_iterate_phdr(find_object, &o);
    if (!o.found) return fallback;
    const int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fallback;
    struct stat st;
    std::string name;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The result is a copy, so it outlives the unmapping below.
            name = symbol_covering(static_cast<const char *>(map), size_t(st.st_size), o.address - o.bias);
            munmap(map, size_t(st.st_size));
        }
    }
    close(fd);
    return name.empty() ? fallback : demangled(name);
}

}  // namespace cpu_runtime
}  // namespace vaskel
