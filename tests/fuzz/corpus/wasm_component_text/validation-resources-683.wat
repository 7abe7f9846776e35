(component (type $x (borrow 100)))
