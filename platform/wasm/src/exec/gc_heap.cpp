// The store's GC heap: allocation against the store's limits, mark-and-sweep collection with
// precise tracing of objects and a conservative scan of the running executions' value stacks.
#include "gc_heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "interp.h"
#include "wasm/instance.h"
#include "wasm/store.h"

namespace wasm::exec {

namespace {

// Arrays larger than this are refused whatever the limits say (lengths are 32-bit anyway).
constexpr std::uint64_t kMaxObjectBytes = std::uint64_t{1} << 32;

std::uint64_t object_bytes(std::uint64_t payload) { return sizeof(GcObject) + payload; }

}  // namespace

GcHeap::~GcHeap() {
  for (GcObject* o : objects_) {
    o->~GcObject();
    ::operator delete(o, std::align_val_t{alignof(GcObject)});
  }
}

bool GcHeap::reserve(std::uint64_t need, std::uint64_t* top) {
  if (need > kMaxObjectBytes) return false;
  if ((store_.config().gc_stress || since_gc_ + need > threshold_) && inhibit == 0) {
    collect(top);
  }
  const std::uint64_t cap = store_.config().max_gc_heap_bytes;
  if (bytes_ + need <= granted_) return true;
  // Grow the budget in steps (half again what is live) so the limiter is asked rarely.
  std::uint64_t want = std::max(bytes_ + need, granted_ + std::max<std::uint64_t>(granted_ / 2, 1 << 20));
  want = std::min(want, cap);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bytes_ + need <= want) {
      ResourceLimiter* limiter = store_.limiter();
      if (limiter == nullptr || limiter->gc_heap_growing(granted_, want)) {
        granted_ = want;
        return true;
      }
      // The limiter refused the step: ask for exactly what is needed, after a collection.
    }
    if (inhibit != 0) break;
    // A heap whose last collection is recent and freed too little to make room is exhausted:
    // collecting again on every allocation near the limit would only thrash.
    if (collections_ != 0 && since_gc_ < std::max<std::uint64_t>(granted_ / 8, 64 << 10)) break;
    collect(top);
    if (bytes_ + need <= granted_) return true;
    want = bytes_ + need;
    if (want > cap) return false;
  }
  return false;
}

GcObject* GcHeap::allocate(std::uint64_t payload, std::uint64_t* top) {
  const std::uint64_t size = object_bytes(payload);
  if (!reserve(size, top)) return nullptr;
  void* raw = ::operator new(size, std::align_val_t{alignof(GcObject)}, std::nothrow);
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, size);
  auto* o = new (raw) GcObject();
  o->payload_bytes = payload;
  objects_.insert(o);
  bytes_ += size;
  since_gc_ += size;
  return o;
}

GcObject* GcHeap::new_struct(const FuncSig* type, std::uint64_t* top) {
  GcObject* o = allocate(type->struct_size, top);
  if (o != nullptr) {
    o->type = type;
    o->kind = ObjKind::Struct;
  }
  return o;
}

GcObject* GcHeap::new_array(const FuncSig* type, std::uint64_t length, std::uint64_t* top) {
  const std::uint64_t elem = type->fields.empty() ? 8 : type->fields[0].size;
  if (length > 0xffffffffu || length * elem > kMaxObjectBytes) return nullptr;
  GcObject* o = allocate((length * elem + 7) / 8 * 8, top);
  if (o != nullptr) {
    o->type = type;
    o->kind = ObjKind::Array;
    o->length = static_cast<std::uint32_t>(length);
  }
  return o;
}

bool GcHeap::internalize(std::uint64_t ext, std::uint64_t& out, std::uint64_t* top) {
  if (ext == 0) {
    out = 0;
    return true;
  }
  if (contains(ext)) {
    GcObject* o = as_object(ext);
    // A box made by extern.convert_any gives back what it boxed; an object stays itself.
    out = o->kind == ObjKind::I31Box ? o->boxed() : ext;
    return true;
  }
  // A host value: one box per value, so that converting it twice gives equal references.
  if (auto it = host_boxes_.find(ext); it != host_boxes_.end()) {
    out = reinterpret_cast<std::uintptr_t>(it->second);
    return true;
  }
  GcObject* box = allocate(8, top);
  if (box == nullptr) return false;
  box->kind = ObjKind::HostBox;
  box->boxed() = ext;
  host_boxes_[ext] = box;
  out = reinterpret_cast<std::uintptr_t>(box);
  return true;
}

bool GcHeap::externalize(std::uint64_t any, std::uint64_t& out, std::uint64_t* top) {
  if (any == 0) {
    out = 0;
    return true;
  }
  if (is_i31(any)) {
    // Host values may have bit 0 set, so an i31 travels through extern in a box.
    GcObject* box = allocate(8, top);
    if (box == nullptr) return false;
    box->kind = ObjKind::I31Box;
    box->boxed() = any;
    out = reinterpret_cast<std::uintptr_t>(box);
    return true;
  }
  GcObject* o = as_object(any);
  out = contains(any) && o->kind == ObjKind::HostBox ? o->boxed() : any;
  return true;
}

void GcHeap::mark_word(std::uint64_t w) {
  if (w == 0 || is_i31(w)) return;
  auto it = objects_.find(as_object(w));
  if (it == objects_.end() || (*it)->marked) return;
  (*it)->marked = true;
  work_.push_back(*it);
}

void GcHeap::scan_range(const std::uint64_t* begin, const std::uint64_t* end) {
  for (const std::uint64_t* p = begin; p < end; ++p) mark_word(*p);
}

void GcHeap::collect(std::uint64_t* top) {
  ++collections_;
  work_.clear();
  // Roots: running executions' frames (conservatively), then everything the store holds.
  for (ExecState* ex : store_.active_states_) {
    if (ex == nullptr || ex->stack_base == nullptr) continue;
    std::uint64_t* end = ex->scan_top != nullptr ? ex->scan_top : ex->stack_end;
    // The allocating execution's frames end at `top` (it lies in that execution's stack).
    if (top != nullptr && top >= ex->stack_base && top <= ex->stack_end) end = top;
    end = std::min(end, ex->stack_end);
    scan_range(ex->stack_base, end);
  }
  store_.globals_.for_each([&](const GlobalInst& g) {
    if (g.kind >= Value::Kind::FuncRef) mark_word(g.bits);
  });
  store_.tables_.for_each([&](const TableInst& t) {
    for (void* e : t.elements) mark_word(reinterpret_cast<std::uintptr_t>(e));
  });
  store_.exceptions_.for_each(
      [&](const ExnInst& e) { scan_range(e.payload.data(), e.payload.data() + e.payload.size()); });
  for (const auto& inst : store_.instances_) {
    for (const auto& seg : inst->elem_segments) {
      for (void* e : seg) mark_word(reinterpret_cast<std::uintptr_t>(e));
    }
  }
  for (const auto& [r, n] : store_.host_roots_) mark_word(r);
  // Trace: fields of objects, precisely by their types.
  while (!work_.empty()) {
    GcObject* o = work_.back();
    work_.pop_back();
    if (o->kind == ObjKind::Struct) {
      if (!o->type->has_refs) continue;
      for (const FieldLayout& f : o->type->fields) {
        if (!f.is_ref) continue;
        std::uint64_t w;
        std::memcpy(&w, o->data() + f.offset, 8);
        mark_word(w);
      }
    } else if (o->kind == ObjKind::Array) {
      if (!o->type->has_refs) continue;
      const auto* elems = reinterpret_cast<const std::uint64_t*>(o->data());
      scan_range(elems, elems + o->length);
    }
  }
  // Sweep.
  for (auto it = objects_.begin(); it != objects_.end();) {
    GcObject* o = *it;
    if (o->marked) {
      o->marked = false;
      ++it;
      continue;
    }
    if (o->kind == ObjKind::HostBox) host_boxes_.erase(o->boxed());
    bytes_ -= object_bytes(o->payload_bytes);
    it = objects_.erase(it);
    o->~GcObject();
    ::operator delete(o, std::align_val_t{alignof(GcObject)});
  }
  since_gc_ = 0;
  threshold_ = std::max<std::uint64_t>(bytes_, std::uint64_t{1} << 20);
}

}  // namespace wasm::exec
