(component (import "b" (type $a (sub resource)))
    (import "[constructor]a" (func (result (own $a)))))
