// The test seam's one piece of state: a pointer that the transport reads once per request.
#include "http/test_seam.h"

#include <utility>

namespace {

const HttpTestSeam* inForce = nullptr;

}  // namespace

ScopedHttpTestSeam::ScopedHttpTestSeam(HttpTestSeam seam)
    : Seam(std::move(seam)), Previous(inForce) {
  inForce = &Seam;
}

ScopedHttpTestSeam::~ScopedHttpTestSeam() { inForce = Previous; }

const HttpTestSeam* httpTestSeam() { return inForce; }
