(component (component $Child
      (import "u" (type $u (sub optional resource)))
      (export $v "v" (type $u))
      (core module $M (func (export "baz") (result i32) unreachable))
      (core instance $m (instantiate $M))
      (func (export "baz") optional (result (own $v)) (canon lift (core func $m "baz"))))
    (instance $child (instantiate $Child))
    (export "v" (type $child "v"))
    (export "baz" (func $child "baz")))
