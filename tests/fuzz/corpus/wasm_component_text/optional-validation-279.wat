(component (import "f" (func $f))
    (type $T (instance (export "f" (func (result u32)))))
    (instance (type $T) (export "f" (func $f))))
