// Python objects as the engine's buffers: views held for the length of a
// call (so that the GIL can be let go while the engine runs), rows of a
// (count, size) array or of a list of buffers, refused with a clear
// ParameterError when the engine could not code them in place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"

namespace vaskel_python {

namespace py = pybind11;

// A buffer view, released when it goes (with the GIL held).
class View {
public:
    View() = default;
    View(View &&other) noexcept : buffer_(other.buffer_), held_(other.held_) { other.held_ = false; }
    View &operator=(View &&) = delete;
    ~View()
    {
        if (held_) PyBuffer_Release(&buffer_);
    }
    Py_buffer *get() { return &buffer_; }
    const Py_buffer &operator*() const { return buffer_; }
    const Py_buffer *operator->() const { return &buffer_; }
    void hold() { held_ = true; }

private:
    Py_buffer buffer_{};
    bool held_ = false;
};

// `what` names the argument in messages ("data", "coding[2]", "fragment 3").
// Contiguous: one run of bytes, as a bytes object is (any C-contiguous
// array). Strided: with shape and strides, for arrays of rows.
View contiguous_view(py::handle object, bool writable, const std::string &what);
View strided_view(py::handle object, bool writable, const std::string &what);

// `count` rows of equal length: a (count, size) array whose rows are each
// contiguous (rows may lie at any distance), or a sequence of count
// contiguous buffers. written[i]: the engine writes row i.
struct Rows {
    std::vector<View> views;
    std::vector<char *> pointers;
    int64_t size = 0;
};
Rows take_rows(py::handle object, int count, const char *name, const std::vector<bool> &written);

// Refuses rows that are written while they overlap another row: the engine
// would read its own output.
void refuse_overlaps(const Rows &data, const Rows &coding, const std::vector<bool> &written);

std::string type_name(py::handle object);

}  // namespace vaskel_python
