(component (type (component
    (type $it (instance
      (export "bar" (type (sub resource)))
      (export "[static]bar.a" (func))))
    (export "x" (instance (type $it))))))
