// The C objects around the runtime: statuses, buffers, tensors, session options.
#include "tensorflow/c/c_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Tests of the C API's object lifetimes and argument checks. gtest builds a fresh fixture for each
// test, so the member initializer gives every test its own status and TearDown frees it. Tensors,
// buffers and session options are created and deleted inside the test bodies.
class CApiTest : public ::testing::Test {
 protected:
  void TearDown() override { TF_DeleteStatus(status_); }
  TF_Status* status_ = TF_NewStatus();
};

TEST_F(CApiTest, StatusKeepsCodeAndMessage) {
  EXPECT_EQ(TF_GetCode(status_), TF_OK);
  EXPECT_STREQ(TF_Message(status_), "");
  TF_SetStatus(status_, TF_NOT_FOUND, "no such node");
  EXPECT_EQ(TF_GetCode(status_), TF_NOT_FOUND);
  EXPECT_STREQ(TF_Message(status_), "no such node");
  // Setting TF_OK drops the message passed with it, so a successful status has empty text.
  TF_SetStatus(status_, TF_OK, "ignored");
  EXPECT_STREQ(TF_Message(status_), "");
}

TEST_F(CApiTest, NewTensorChecksLengthAndReleasesOnce) {
  struct Case { std::vector<int64_t> dims; size_t len; bool ok; };
  // A float takes 4 bytes, so {2, 3} needs 24 and 23 is refused. Empty dims mean a scalar of one
  // element, and a zero dimension needs no bytes.
  const Case kCases[] = {
      {{2, 3}, 24, true}, {{2, 3}, 23, false}, {{}, 4, true}, {{0, 5}, 0, true}, {{-1}, 4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    int released = 0;
    // The extra byte keeps data() non-null when len is 0.
    std::vector<char> storage(c.len + 1);
    TF_Tensor* t = TF_NewTensor(TF_FLOAT, c.dims.data(), static_cast<int>(c.dims.size()), storage.data(), c.len,
                                [](void*, size_t, void* arg) { ++*static_cast<int*>(arg); }, &released);
    EXPECT_EQ(t != nullptr, c.ok);
    if (t) {
      EXPECT_EQ(TF_NumDims(t), static_cast<int>(c.dims.size()));
      // The tensor must wrap the caller's storage without copying, so storage has to outlive it.
      EXPECT_EQ(TF_TensorData(t), storage.data());
      EXPECT_EQ(released, 0);
      TF_DeleteTensor(t);
    }
    // The deallocator runs once on both paths: inside TF_NewTensor when it refuses the arguments,
    // otherwise in TF_DeleteTensor.
    EXPECT_EQ(released, 1);
  }
}

TEST_F(CApiTest, AllocatedTensorHasShapeAndSize) {
  const int64_t dims[] = {4, 1, 8};
  TF_Tensor* t = TF_AllocateTensor(TF_INT64, dims, 3, 4 * 8 * 8);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TF_TensorType(t), TF_INT64);
  EXPECT_EQ(TF_Dim(t, 2), 8);
  EXPECT_EQ(TF_TensorByteSize(t), 4u * 8 * 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(TF_TensorData(t)) % 32, 0u);
  TF_DeleteTensor(t);
  // The same 32 elements as floats need 128 bytes, so 10 is refused with a null result.
  EXPECT_EQ(TF_AllocateTensor(TF_FLOAT, dims, 3, 10), nullptr);
}

TEST_F(CApiTest, BufferFromStringOwnsACopy) {
  char text[] = "abc";
  TF_Buffer* b = TF_NewBufferFromString(text, 3);
  // Changing the source after the call shows whether the buffer still points at it.
  text[0] = 'x';
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 3u);
  EXPECT_EQ(std::memcmp(b->data, "abc", 3), 0);
  TF_DeleteBuffer(b);
}

TEST_F(CApiTest, SetConfigAcceptsSessionBytesAndRefusesGarbage) {
  struct Case { std::vector<unsigned char> bytes; TF_Code want; };
  const Case kCases[] = {
      {{0x32, 0x02, 0x20, 0x01, 0x38, 0x01}, TF_OK},
      {{}, TF_OK},
      {{0x10, 0x04}, TF_OK},              // four threads
      {{0x32, 0x05, 0x20}, TF_INVALID_ARGUMENT},  // length past the end
      {{0xff}, TF_INVALID_ARGUMENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes.size());
    TF_SessionOptions* opts = TF_NewSessionOptions();
    // The empty case may pass a null pointer with length 0, which must count as success.
    TF_SetConfig(opts, c.bytes.data(), c.bytes.size(), status_);
    EXPECT_EQ(TF_GetCode(status_), c.want) << TF_Message(status_);
    TF_DeleteSessionOptions(opts);
  }
}

}  // namespace
