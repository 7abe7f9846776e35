(component (core module
    (func (export "add") (param i32 i32) (result i32)
      (i32.add (local.get 0) (local.get 1)))
  )
  (core type $MT (module
    (type $ft (func))
    (import "a" "b" (func (type $ft)))
    (import "a" "c" (func (type $ft)))
    (export "f" (func (type $ft)))
    (export "g" (func (type $ft)))
  ))
  (import "m" (core module (type $MT)))
)
