// vaskelEncoder [--coding-dir DIR | --spread DIR,...] filename k m [w packetsize size_per_split]
// vaskelEncoder [--coding-dir DIR | --spread DIR,...] --name NAME - k m [...]
//
// Cuts a file (or standard input, or, given -SIZE, a zero-filled input of SIZE bytes) into k
// padded data devices, computes m Cauchy Reed-Solomon coding devices,
// reports the timings and, for a file, writes the devices, a metadata file
// and a checksum file into ./Coding or the directory given. Works segment by segment, in memory
// that does not grow with the input.
#include "arguments.h"
#include "command_line.h"
#include "encode_run.h"
#include "fail.h"

namespace {

const vaskel_tool::ToolText kText = {
    "vaskelEncoder", kSynopsis,
    "Pads filename with zeros to k data pieces of whole stripes, computes m\n"
    "Cauchy Reed-Solomon coding pieces and writes the k + m pieces, a metadata\n"
    "file and a checksum file into Coding/ under the working directory, or the\n"
    "directory --coding-dir names. Any m pieces may be lost: vaskelDecoder,\n"
    "given the same directory, rebuilds them.\n"
    "\n"
    "  filename          the file to code; -SIZE codes SIZE zero bytes and writes\n"
    "                    nothing; - codes standard input (a pipe: tar c dir | ...),\n"
    "                    which needs --name\n"
    "  k, m              data and coding pieces, 1 or more\n"
    "  w                 word size in bits, 1 to 32 (8 when absent; raised until\n"
    "                    the field holds k + m points)\n"
    "  packetsize        bytes per packet (256 when absent; rounded up to a\n"
    "                    multiple of 8)\n"
    "  size_per_split    bytes per piece (as few as the file needs when absent;\n"
    "                    rounded up to whole stripes of w * packetsize bytes)\n"
    "  --coding-dir DIR  write into DIR (made when its parent exists) instead of\n"
    "                    Coding/; pieces are named after filename's last\n"
    "                    component, so files of the same base name need\n"
    "                    directories of their own\n"
    "  --spread DIR,DIR,...  piece i into the (i mod n)th of the n directories\n"
    "                    (disks, say), the metadata and checksum files into\n"
    "                    each, all committed as one object\n"
    "  --input FILE      code FILE (- for standard input) in place of filename,\n"
    "                    which is then left out; FILE is never a -SIZE\n"
    "  --name NAME       the object's name for standard input: its pieces are\n"
    "                    NAME_k1 ... and vaskelDecoder NAME restores it; standard\n"
    "                    input is copied into an unnamed file of the (first)\n"
    "                    directory first, which needs room for it there\n"
    "  -h, --help        print this text;  --version  print the version\n"
    "\n"
    "Options may come anywhere; after \"--\" none is read, and an argument such\n"
    "as -5000 is a file name, not a size. The report goes to\n"
    "standard output, messages to standard error. VASKEL_VERBOSE=1 lets the\n"
    "library explain itself on standard error. See vaskelEncoder(1).\n",
    "       vaskelEncoder [--coding-dir DIR | --spread DIR,DIR,...] [--] filename k m\n"
    "                     [w packetsize size_per_split]\n"
    "       vaskelEncoder [--coding-dir DIR | --spread DIR,DIR,...] --name NAME\n"
    "                     {- | --input -} k m [w packetsize size_per_split]\n"
    "       vaskelEncoder -h | --help | --version\n"};

}  // namespace

int main(int argc, char **argv)
{
    vaskel_tool::answer_help_or_version(argc, argv, kText);
    return vaskel_tool::run_or_fail([](int n, char **v) { return encode_run(parse_arguments(n, v)); }, argc, argv);
}
