(component (import "t" (type $t (sub optional resource)))
    (core module $M (func (export "f") (result i32) unreachable))
    (core instance $m (instantiate $M))
    (func (result (own $t)) (canon lift (core func $m "f"))))
