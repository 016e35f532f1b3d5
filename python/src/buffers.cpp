/*
 * Turns Python objects into the raw row pointers the engine works on, and refuses unfit ones with
 * a message that names the argument. Buffer requests go through view_of, with the layout chosen by
 * its two wrappers; take_rows uses the strided one for a single array and the contiguous one for
 * each item of a list. The Rows it returns keep the views beside the pointers, which are valid
 * only while those views are held. refuse_overlaps then compares two such Rows. Callers must hold
 * the GIL.
 */
#include "buffers.h"

#include <algorithm>

namespace vaskel_python {

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

namespace {

// Asks once for what is needed and, if that fails, works out why: when the same request without
// the writable flag succeeds, the object is read-only; otherwise its layout is at fault.
View view_of(py::handle object, int flags, bool writable, const std::string &what, const char *layout)
{
    if (!PyObject_CheckBuffer(object.ptr()))
        raise(errors.parameter, what + " is " + type_name(object) +
                                    ", not a buffer (bytes, bytearray, memoryview or a numpy array)");
    View view;
    // Zero means success. hold is called only then, since a view that was never filled must not be
    // released.
    if (PyObject_GetBuffer(object.ptr(), view.get(), flags | (writable ? PyBUF_WRITABLE : 0)) == 0) {
        view.hold();
        return view;
    }
    // The failed request left a Python exception set; it is cleared before further API calls and
    // replaced by a clearer one.
    PyErr_Clear();
    if (writable) {
        View readable;
        if (PyObject_GetBuffer(object.ptr(), readable.get(), flags) == 0) {
            readable.hold();
            raise(errors.parameter, what + " is read-only (" + type_name(object) +
                                        "): the engine writes it; pass a bytearray or a writable array");
        }
        PyErr_Clear();
    }
    raise(errors.parameter, what + " (" + type_name(object) + ") is not " + layout +
                                "; numpy.ascontiguousarray makes a copy that is");
}

}  // namespace

View contiguous_view(py::handle object, bool writable, const std::string &what)
{
    return view_of(object, PyBUF_C_CONTIGUOUS, writable, what, "C-contiguous");
}

View strided_view(py::handle object, bool writable, const std::string &what)
{
    return view_of(object, PyBUF_STRIDES, writable, what, "a buffer with strides");
}

// written needs one flag for each of the count rows.
Rows take_rows(py::handle object, int count, const char *name, const std::vector<bool> &written)
{
    Rows rows;
    const std::string counted = std::to_string(count);
    if (PyObject_CheckBuffer(object.ptr())) {
        // An array is a single export, so one written row requires the whole array to be writable.
        const bool any_written = std::find(written.begin(), written.end(), true) != written.end();
        View view = strided_view(object, any_written, name);
        const Py_buffer &b = *view;
        if (b.ndim != 2)
            raise(errors.parameter, std::string(name) + " is a buffer of " + std::to_string(b.ndim) +
                                        " dimensions; pass a (" + counted + ", size) array or a list of " +
                                        counted + " buffers");
        if (b.shape[0] != count)
            raise(errors.parameter, std::string(name) + " has " + std::to_string(b.shape[0]) + " rows; the plan codes " +
                                        counted);
        rows.size = int64_t(b.shape[1]) * b.itemsize;
        // Skipped for empty rows, which have no bytes that could lie apart.
        if (rows.size > 0 && b.strides[1] != b.itemsize)
            raise(errors.parameter, std::string(name) + "'s rows are strided (" + std::to_string(b.strides[1]) +
                                        " bytes between items of " + std::to_string(b.itemsize) +
                                        "): the engine needs each row contiguous; numpy.ascontiguousarray makes a copy "
                                        "that is");
        // The row stride may exceed the row size, as in a slice of a wider array, or be negative,
        // as in a reversed one; buf points at row 0 either way.
        for (int i = 0; i < count; ++i) rows.pointers.push_back(static_cast<char *>(b.buf) + b.strides[0] * i);
        // b refers into view, so the move comes after its last use.
        rows.views.push_back(std::move(view));
        return rows;
    }
    // A str is a sequence too, and is refused here by name instead of at its first character.
    if (!PySequence_Check(object.ptr()) || PyUnicode_Check(object.ptr()))
        raise(errors.parameter, std::string(name) + " is " + type_name(object) + "; pass a (" + counted +
                                    ", size) array or a list of " + counted + " buffers");
    const py::sequence items = py::reinterpret_borrow<py::sequence>(object);
    if (int64_t(items.size()) != count)
        raise(errors.parameter, std::string(name) + " holds " + std::to_string(items.size()) + " buffers; the plan codes " +
                                    counted);
    for (int i = 0; i < count; ++i) {
        const std::string what = std::string(name) + "[" + std::to_string(i) + "]";
        View view = contiguous_view(items[size_t(i)], written[size_t(i)], what);
        const int64_t size = view->len;
        if (i > 0 && size != rows.size)
            raise(errors.parameter, what + " has " + std::to_string(size) + " bytes, the first " + std::to_string(rows.size) +
                                        ": every device has the same size");
        rows.size = size;
        rows.pointers.push_back(static_cast<char *>(view->buf));
        rows.views.push_back(std::move(view));
    }
    return rows;
}

// Both sides must have the same row size, and written covers data and then coding.
void refuse_overlaps(const Rows &data, const Rows &coding, const std::vector<bool> &written)
{
    const int64_t size = data.size;
    if (size == 0) return;
    std::vector<char *> rows = data.pointers;
    rows.insert(rows.end(), coding.pointers.begin(), coding.pointers.end());
    const int k = int(data.pointers.size());
    auto name = [&](size_t id) {
        return id < size_t(k) ? "data[" + std::to_string(id) + "]" : "coding[" + std::to_string(id - k) + "]";
    };
    for (size_t a = 0; a < rows.size(); ++a) {
        // Rows that are only read may share memory.
        if (!written[a]) continue;
        for (size_t b = 0; b < rows.size(); ++b) {
            if (a == b) continue;
            // Ranges are half open: with size 4096, rows at offsets 0 and 4096 pass, 0 and 4095
            // collide.
            if (rows[a] < rows[b] + size && rows[b] < rows[a] + size)
                raise(errors.parameter, "Plan.run: " + name(a) + " overlaps " + name(b) +
                                            ": the engine would read what it writes; give every device its own bytes");
        }
    }
}

}  // namespace vaskel_python
