(component (component
    (core type (module))
    (core type (module
      (type $f (func (param i32) (result i32)))
      (import "a" "b" (func (type $f)))
      (export "c" (func (type $f)))
    ))
  )
  (component
    ;; module imports and core module types live in distinct index spaces
    (import "a" (core module))
    (core type (module))
  )
)
