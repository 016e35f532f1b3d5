/*
 * Turns a profile into a working erasure code by loading the plugin library it names and calling
 * that plugin's factory. make_code takes the lock, sets up the log context, then has load find the
 * plugin in the map or open its library. The library's init calls back into add, and load reads
 * the map again to get what was added. An added plugin stays in the map, so later profiles naming
 * it skip the disk. The map and the context pointer belong to the whole process, and make_code
 * uses them under its lock.
 */
#include "registry.h"

#include <dlfcn.h>
#include <rados/librados.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>

namespace ceph {
namespace common {
class CephContext;
}
namespace global {
extern common::CephContext *g_ceph_context;  // what Ceph's plugins log through
}

// Only the host's own map holds state; the singleton is the object plugins
// add themselves to.
ErasureCodePluginRegistry ErasureCodePluginRegistry::singleton;

namespace {
std::map<std::string, ErasureCodePlugin *> &plugins()
{
    static auto *added = new std::map<std::string, ErasureCodePlugin *>();
    return *added;
}
}  // namespace

int ErasureCodePluginRegistry::add(const std::string &name, ErasureCodePlugin *plugin)
{
    // A second add under the same name changes nothing and leaves the new plugin for its caller to
    // free.
    if (plugins().count(name)) return -EEXIST;
    plugins()[name] = plugin;
    return 0;
}

}  // namespace ceph

namespace vaskel_ceph_host {

namespace {

std::mutex registry_lock;

// Ceph's plugins log through the process's Ceph context; librados makes one
// without a cluster or a configuration file.
void make_ceph_context()
{
    if (ceph::global::g_ceph_context != nullptr) return;
    rados_t cluster = nullptr;
    if (rados_create(&cluster, nullptr) == 0) {
        rados_conf_set(cluster, "log_to_stderr", "false");
        rados_conf_set(cluster, "err_to_stderr", "false");
        ceph::global::g_ceph_context = static_cast<ceph::common::CephContext *>(rados_cct(cluster));
    }
}

int load(const std::string &directory, const std::string &name, ceph::ErasureCodePlugin **plugin, std::string *error)
{
    auto found = ceph::plugins().find(name);
    if (found != ceph::plugins().end()) {
        *plugin = found->second;
        return 0;
    }
    const std::string path = directory + "/libec_" + name + ".so";
    // RTLD_NOW resolves functions here, so a library with a missing symbol fails with a message
    // instead of in the middle of a later call.
    void *library = dlopen(path.c_str(), RTLD_NOW);
    if (library == nullptr) {
        *error = "load dlopen(" + path + "): " + dlerror();
        return -EIO;
    }
    auto version = reinterpret_cast<const char *(*)()>(dlsym(library, "__erasure_code_version"));
    auto init = reinterpret_cast<int (*)(char *, char *)>(dlsym(library, "__erasure_code_init"));
    if (version == nullptr || init == nullptr) {
        *error = path + " is not an erasure-code plugin";
        dlclose(library);
        return -ENOENT;
    }
    if (std::string(version()) != VASKEL_CEPH_VERSION) {
        *error = "expected plugin " + path + " version " VASKEL_CEPH_VERSION " but it claims to be " +
                 version() + " instead";
        // Closing comes after the message, which calls version() inside the library.
        dlclose(library);
        return -EXDEV;
    }
    // init takes pointers it could write through, so it gets copies.
    std::string plugin_name = name, plugin_directory = directory;
    if (int r = init(plugin_name.data(), plugin_directory.data())) {
        *error = "erasure_code_init(" + name + "," + directory + "): " + std::to_string(r);
        dlclose(library);
        return r;
    }
    found = ceph::plugins().find(name);
    if (found == ceph::plugins().end()) {
        *error = path + " did not register itself as " + name;
        return -EBADF;
    }
    found->second->library = library;
    *plugin = found->second;
    return 0;
}

}  // namespace

int make_code(const std::string &directory, ceph::ErasureCodeProfile profile, ceph::ErasureCodeInterfaceRef *code,
              std::string *error)
{
    // Held through the factory call too, so codes are made one at a time.
    std::lock_guard<std::mutex> lock(registry_lock);
    make_ceph_context();
    ceph::ErasureCodePlugin *plugin = nullptr;
    if (int r = load(directory, profile["plugin"], &plugin, error)) return r;
    std::ostringstream ss;
    if (int r = plugin->factory(directory, profile, code, &ss)) {
        *error = ss.str();
        return r;
    }
    // As Ceph's registry: what the code reports is what the monitor stores,
    // so it must be the profile the code was made from.
    if ((*code)->get_profile() != profile) {
        *error = "the code's profile differs from the one it was made from";
        // The caller gets a null code along with the error.
        code->reset();
        return -EINVAL;
    }
    return 0;
}

ceph::ErasureCodeProfile profile_of(const std::string &text)
{
    ceph::ErasureCodeProfile profile;
    std::istringstream in(text);
    std::string item;
    // Each item splits at its first equals sign: a=b=c gives a the value b=c, and a bare word gets
    // an empty value.
    while (std::getline(in, item, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            profile[item] = "";
        else
            profile[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return profile;
}

}  // namespace vaskel_ceph_host
