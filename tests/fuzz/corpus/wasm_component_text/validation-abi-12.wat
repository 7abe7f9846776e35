(component (import "foo" (func $foo (result (tuple u64 u64 u64 u64 u64 u64 u64 u64))))
    (core module $M
      (func (export "realloc") (param i32 i32 i32 i32) (result i32) unreachable)
    )
    (core instance $i (instantiate $M))
    (canon lower (func $foo) (realloc (core func $i "realloc")) (core func $foo'))
  )
