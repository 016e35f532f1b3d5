// The decoding run: every piece streamed segment by segment through fixed
// buffers; every block checked against its checksum before it is used (or,
// for objects written without checksums, every stripe against its parity);
// what is lost or fails rebuilt by the engine, checked again, and written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coded_object.h"
#include "decoded_output.h"
#include "coding_engine.h"
#include "object_output.h"

struct PieceFindings {
    std::vector<int64_t> damaged_blocks;  // blocks that failed, in order; of kChecksumBlock bytes without checksums
    bool rewritten = false;               // a repair wrote it anew
};

struct DecodeResult {
    std::vector<PieceFindings> pieces;  // by device id
    bool repairable = true;
    std::string beyond_repair;          // why not, when not
    bool parity_unchecked = false;      // no checksums and no parity left to check the pieces with
    bool checksums_rebuilt = false;     // a repair wrote a checksum file for pieces that pass their parity
    std::string checksum_text;          // the checksum file written anew, when one is
    bool checksums_restored = false;    // a repair wrote the checksum file anew, one copy of a line being damaged
    double engine_ms = 0;               // the engine calls together
};

// With `outputs`, a repair: the lost and damaged pieces, the metadata file
// when it is to be restored, and a new checksum file when there was none to
// trust but the parity checked every stripe, go to `outputs`, the restored
// file to `decoded` (neither committed yet), and anything beyond repair
// throws Failure. Without, a verify: the same checks and rebuilds in memory,
// nothing written, and what is beyond repair is returned.
DecodeResult decode_object(const CodedObject &object, vaskel_tool::CodingEngine &engine, vaskel_tool::AtomicOutputs *outputs,
                           DecodedOutput *decoded = nullptr);
