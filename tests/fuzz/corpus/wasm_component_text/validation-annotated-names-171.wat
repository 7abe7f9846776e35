(component (type (component
      (import "b" (type $T (sub resource)))
      (import "[constructor]a" (func (result (own $T)))))))
