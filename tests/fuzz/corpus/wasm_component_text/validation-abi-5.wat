(component (import "foo" (func $foo (result (tuple u64 u64 u64 u64 u64 u64 u64 u64))))
    (canon lower (func $foo) (core func $foo'))
  )
