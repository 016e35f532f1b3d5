// klauspost/reedsolomon (Go, Reed-Solomon over GF(2^8), AVX2) as a peer of
// the benchmark, built from Debian's sources into a C archive that
// vaskel_bench links: its rows then sit beside ISA-L's and ours in one run.
// A peer for speed, not the same bytes.
package main

/*
#include <stdint.h>
*/
import "C"

import (
	"unsafe"

	"github.com/klauspost/reedsolomon"
)

type geometry struct {
	k, m, goroutines int
	cached           bool // its inversion cache on, as by default
}

var encoders = map[geometry]reedsolomon.Encoder{}

func encoder(k, m, goroutines C.int, cached bool) reedsolomon.Encoder {
	g := geometry{int(k), int(m), int(goroutines), cached}
	if e, ok := encoders[g]; ok {
		return e
	}
	e, err := reedsolomon.New(g.k, g.m, reedsolomon.WithMaxGoroutines(g.goroutines),
		reedsolomon.WithInversionCache(g.cached))
	if err != nil {
		return nil
	}
	encoders[g] = e
	return e
}

// The k + m devices as slices over the caller's memory.
func shardsOf(devices **C.char, count int, size C.long) [][]byte {
	pointers := unsafe.Slice(devices, count)
	shards := make([][]byte, count)
	for i := range shards {
		shards[i] = unsafe.Slice((*byte)(unsafe.Pointer(pointers[i])), int(size))
	}
	return shards
}

//export klauspost_encode
func klauspost_encode(k, m, goroutines C.int, devices **C.char, size C.long) C.int {
	e := encoder(k, m, goroutines, true)
	if e == nil || e.Encode(shardsOf(devices, int(k+m), size)) != nil {
		return -1
	}
	return 0
}

//export klauspost_verify
func klauspost_verify(k, m, goroutines C.int, devices **C.char, size C.long) C.int {
	e := encoder(k, m, goroutines, true)
	if e == nil {
		return -1
	}
	if ok, err := e.Verify(shardsOf(devices, int(k+m), size)); err != nil || !ok {
		return -1
	}
	return 0
}

// Rebuilds the devices flagged in lost (k + m flags) in place; with cached
// 0, inverting the survivors' matrix again whatever was seen before.
//
//export klauspost_rebuild
func klauspost_rebuild(k, m, goroutines C.int, devices **C.char, lost *C.char, size C.long, cached C.int) C.int {
	e := encoder(k, m, goroutines, cached != 0)
	if e == nil {
		return -1
	}
	shards := shardsOf(devices, int(k+m), size)
	flags := unsafe.Slice(lost, int(k+m))
	for i := range shards {
		if flags[i] != 0 {
			shards[i] = shards[i][:0] // rebuilt into the same memory
		}
	}
	if e.Reconstruct(shards) != nil {
		return -1
	}
	pointers := unsafe.Slice(devices, int(k+m))
	for i := range shards {
		if flags[i] != 0 && unsafe.Pointer(&shards[i][0]) != unsafe.Pointer(pointers[i]) {
			return -1 // rebuilt elsewhere: not the caller's buffer
		}
	}
	return 0
}

// Updates the coding devices for new bytes of data device `device` with
// Update, which takes the old data in the block and the new beside it (and
// leaves their XOR in the block's data device).
//
//export klauspost_update
func klauspost_update(k, m, goroutines C.int, devices **C.char, device C.int, newData *C.char, size C.long) C.int {
	e := encoder(k, m, goroutines, true)
	if e == nil {
		return -1
	}
	news := make([][]byte, int(k))
	news[int(device)] = unsafe.Slice((*byte)(unsafe.Pointer(newData)), int(size))
	if e.Update(shardsOf(devices, int(k+m), size), news) != nil {
		return -1
	}
	return 0
}

func main() {}
