(component (import "a" (external-id "id") (func))
  (import "b" (external-id "id") (func (param "text" string) (result string)))
  (import "c" (external-id "id") (type (sub resource)))
  (import "d" (external-id "id") (instance))
  (component
    (import "e" (external-id "id") (component))
  )

  ;; can be attached to a plain name or an interface name (unlike `implements`):
  (import "a:b/c" (external-id "id") (instance))

  ;; the external-id may be any Unicode string using Core WebAssembly string literal:
  (import "uni" (external-id "☃︎") (func))
  (import "esc" (external-id "\u{7fff}") (func))
  (import "empty" (external-id "") (func))

  ;; `implements` and `external-id` compose on instances:
  (import "store1" (implements "w:kv/s") (external-id "!@#") (instance))
  (import "store2" (implements "w:kv/s") (external-id ")*&") (instance))

  ;; the same external-id value may be reused:
  (import "dup1" (external-id "same") (func))
  (import "dup2" (external-id "same") (func))

  (instance $a)

  (export "a" (external-id "id") (instance $a))
  (export "a:b/c" (external-id "☃︎") (instance $a))
  (export "c" (implements "w:kv/s") (external-id "\u{7fff}") (instance $a))

  (type (instance
    (export "a" (external-id "x") (func))
    (export "b" (external-id "y") (instance))
  ))
  (type (component
    (import "a" (external-id "x") (instance))
    (export "b" (implements "a:b/c") (external-id "y") (instance))
  ))

  (instance
    (export "a" (external-id "bag-id") (instance $a))
  )
)
