// The one boundary where engine exceptions become Python exceptions, exercised
// in an embedded interpreter: every row of the table, the unknown exception,
// and a pending Python exception winning over the C++ one.
#include "error_translation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

class EmbeddedPython : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};

const auto* const python = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

struct Outcome {
    PyObject* type;
    std::string message;
};

Outcome translate(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        vantel::translate_engine_exception();
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Outcome outcome{type, ""};
    if (value != nullptr) {
        PyObject* text = PyObject_Str(value);
        outcome.message = PyUnicode_AsUTF8(text);
        Py_DECREF(text);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return outcome;
}

struct Row {
    const char* name;
    std::function<void()> thrower;
    PyObject* const* expected;
    const char* message;
};

}  // namespace

TEST(ErrorTranslation, EveryKindOfTheTable) {
    struct BadAllocWithText : std::bad_alloc {
        const char* what() const noexcept override { return "no room"; }
    };
    const Row rows[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, &PyExc_MemoryError, "std::bad_alloc"},
        {"derived bad_alloc", [] { throw BadAllocWithText(); }, &PyExc_MemoryError, "no room"},
        {"bad_cast", [] { throw std::bad_cast(); }, &PyExc_TypeError, "std::bad_cast"},
        {"bad_typeid", [] { throw std::bad_typeid(); }, &PyExc_TypeError, "std::bad_typeid"},
        {"domain_error", [] { throw std::domain_error("d"); }, &PyExc_ValueError, "d"},
        {"invalid_argument", [] { throw std::invalid_argument("i"); }, &PyExc_ValueError, "i"},
        {"ios_base::failure", [] { throw std::ios_base::failure("io"); }, &PyExc_OSError, nullptr},
        {"out_of_range", [] { throw std::out_of_range("o"); }, &PyExc_IndexError, "o"},
        {"overflow_error", [] { throw std::overflow_error("v"); }, &PyExc_OverflowError, "v"},
        {"range_error", [] { throw std::range_error("r"); }, &PyExc_ArithmeticError, "r"},
        {"underflow_error", [] { throw std::underflow_error("u"); }, &PyExc_ArithmeticError, "u"},
        {"length_error", [] { throw std::length_error("l"); }, &PyExc_RuntimeError, "l"},
        {"runtime_error", [] { throw std::runtime_error("x"); }, &PyExc_RuntimeError, "x"},
        {"not a std::exception", [] { throw 42; }, &PyExc_RuntimeError, "Unknown exception"},
        // The engine's refusals of parameters are argument errors, whatever
        // standard kind they also are.
        {"length_error refusing a parameter",
         [] { throw spectral_engine::ParameterError<std::length_error>("Nft too large"); }, &PyExc_ValueError,
         "Nft too large"},
    };
    for (const Row& row : rows) {
        const Outcome outcome = translate(row.thrower);
        EXPECT_EQ(outcome.type, *row.expected) << row.name;
        if (row.message != nullptr) {
            EXPECT_EQ(outcome.message, row.message) << row.name;
        }
    }
}

TEST(ErrorTranslation, PendingPythonExceptionWins) {
    const Outcome outcome = translate([] {
        PyErr_SetString(PyExc_KeyError, "already pending");
        throw std::bad_alloc();
    });
    EXPECT_EQ(outcome.type, PyExc_KeyError);
    EXPECT_EQ(outcome.message, "'already pending'");
}

TEST(ErrorTranslation, CallEngineReportsThroughTheSameTable) {
    int ran = 0;
    EXPECT_EQ(vantel::call_engine([&] { ++ran; }), 0);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(vantel::call_engine([] { throw std::invalid_argument("bad hop"); }), -1);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
}
