// Typed one-dimensional views: the binding's only way to hand array memory to the
// engine. A view holds a writable, C-contiguous buffer of native doubles (or
// complex doubles) obtained through the buffer protocol, lends the engine a
// pointer for one call, and gives the buffer back when released or destroyed.
#pragma once

#include <Python.h>

#include <complex>
#include <cstring>

namespace vantel {

enum class ElementKind { Double, ComplexDouble };

namespace detail {

inline const char* type_name(ElementKind kind) {
    return kind == ElementKind::Double ? "double" : "double complex";
}

inline Py_ssize_t item_size(ElementKind kind) {
    return kind == ElementKind::Double ? Py_ssize_t(sizeof(double)) : Py_ssize_t(sizeof(std::complex<double>));
}

// Describes the element that a buffer format string holds, in the words of the
// dtype-mismatch message. `code` points past any byte-order mark.
inline const char* describe_element(const char* code) {
    while (*code >= '0' && *code <= '9') ++code;  // a repeat count
    const bool complex = (*code == 'Z');
    if (complex) ++code;
    switch (*code) {
        case '?': return "'bool'";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'f': return complex ? "'complex float'" : "'float'";
        case 'd': return complex ? "'complex double'" : "'double'";
        case 'g': return complex ? "'complex long double'" : "'long double'";
        case 'T': return "a struct";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        default: return "unparseable format string";
    }
}

}  // namespace detail

class TypedView {
public:
    TypedView() = default;
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;
    ~TypedView() { release(); }

    // Binds obj as a view of `kind`. Returns 0, or -1 with a Python exception set
    // and nothing held.
    int bind(PyObject* obj, ElementKind kind) {
        release();
        // A writable buffer even where the engine only reads: NumPy then refuses
        // read-only arrays with its own error.
        if (PyObject_GetBuffer(obj, &buffer_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) return -1;
        bound_ = true;
        if (check(kind) < 0) {
            release();
            return -1;
        }
        return 0;
    }

    void release() noexcept {
        if (bound_) PyBuffer_Release(&buffer_);
        bound_ = false;
    }

    Py_ssize_t length() const { return buffer_.shape[0]; }
    Py_ssize_t byte_length() const { return buffer_.len; }
    const char* bytes() const { return static_cast<const char*>(buffer_.buf); }
    double* doubles() const { return static_cast<double*>(buffer_.buf); }
    std::complex<double>* complexes() const { return static_cast<std::complex<double>*>(buffer_.buf); }

private:
    int check(ElementKind kind) const {
        if (buffer_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                         buffer_.ndim);
            return -1;
        }
        const char* format = buffer_.format ? buffer_.format : "B";
        const char* code = format;
        if (*code == '>' || *code == '!') {
            PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
            return -1;
        }
        if (*code == '=' || *code == '^' || *code == '<' || *code == '@') ++code;
        const char* wanted = kind == ElementKind::Double ? "d" : "Zd";
        if (std::strcmp(code, wanted) != 0) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                         detail::type_name(kind), "'", detail::describe_element(code));
            return -1;
        }
        const Py_ssize_t expected = detail::item_size(kind);
        if (buffer_.itemsize != expected) {
            PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                         static_cast<size_t>(buffer_.itemsize), buffer_.itemsize == 1 ? "" : "s",
                         detail::type_name(kind), static_cast<size_t>(expected), expected == 1 ? "" : "s");
            return -1;
        }
        if (buffer_.len > 0 && buffer_.shape[0] > 1) {
            if (buffer_.suboffsets != nullptr && buffer_.suboffsets[0] >= 0) {
                PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", 0);
                return -1;
            }
            if (buffer_.strides != nullptr && buffer_.strides[0] != buffer_.itemsize) {
                PyErr_SetString(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
                return -1;
            }
        }
        return 0;
    }

    Py_buffer buffer_{};
    bool bound_ = false;
};

}  // namespace vantel
